// The real daemon for end-to-end tests: `kestroviad` started as a process on a unix socket in a
// temporary folder, with its storage, compute root and unit folder there too, logging at the
// chosen verbosity to a file; and the command-line client `kestrovia` run as a process against
// it, with a home of its own in the same folder.
//
//     kestrovia::test::DaemonFixture daemon;                 // started, on a fresh store
//     auto result = daemon.run_client({"version"});        // the client's first call registers it
//     EXPECT_EQ(result.exit_code, 0) << result.error << daemon.log();
//
// A fresh store on a unix socket trusts its first caller. To trust the client binary before
// that, build the fixture with `start = false`, call install_client() and then start().
// In-process calls go through stub(identity), with identities from TestCertificateAuthority or
// client_identity().
#pragma once

#include "support/home_reaper.h"
#include "support/rpc_test_certificates.h"
#include "support/temp_dir.h"

#include <kestrovia/rpc/kestrovia.grpc.pb.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kestrovia::test
{
using Environment = std::vector<std::pair<std::string, std::string>>;

struct ProgramResult
{
    int exit_code{-1}; // -1 when the program did not exit normally (or ran out of time)
    std::string output;
    std::string error;
};

// Runs a program with this process's environment changed by `environment` (an empty value
// unsets the variable), `input` on its standard input, and waits for it; after `deadline` it is
// killed and the result says so in `error`.
ProgramResult run_process(const std::vector<std::string>& argv, const Environment& environment,
                          const std::string& input = {},
                          std::chrono::seconds deadline = std::chrono::seconds{300});

// A connection to the unix socket, which the caller closes; -1 when nothing accepts there.
int connect_to_socket(const std::filesystem::path& socket);

// A text that a program prints on its terminal, and the line typed once it has appeared.
struct TerminalAnswer
{
    std::string prompt;
    std::string line;
};

// Runs a program on a pseudo-terminal of its own (its standard input, output and error, so that
// it prompts as it would for a user), typing each answer's line once its prompt has appeared
// after the previous answer's. The result's output is everything the terminal showed; its error
// names the answers whose prompt never came.
ProgramResult run_on_terminal(const std::vector<std::string>& argv, const Environment& environment,
                              const std::vector<TerminalAnswer>& answers,
                              std::chrono::seconds deadline = std::chrono::seconds{300});

// How often `part` occurs in `text` (a line in a log, say).
std::size_t count_of(const std::string& text, const std::string& part);

// Where the build puts the programs.
std::filesystem::path daemon_program();
std::filesystem::path client_program();

struct DaemonFixtureOptions
{
    // A first argument that chooses a mode ("/svc"), or none for the foreground.
    std::string mode;
    // The daemon's --verbosity.
    std::string verbosity = "debug";
    // More arguments after "[mode] --logger stderr --verbosity V --address A".
    std::vector<std::string> arguments;
    // Variables added to (or, with an empty value, removed from) the daemon's environment.
    Environment environment;
    // Start at once; with false, call start() later.
    bool start = true;
    // A TCP address ("host:port") to listen at in place of the unix socket in the folder.
    std::string address;
};

class DaemonFixture
{
public:
    using Options = DaemonFixtureOptions;

    DaemonFixture() : DaemonFixture(Options{}) {}
    explicit DaemonFixture(Options options);
    // Stops a daemon that still runs (SIGTERM, then SIGKILL after a generous wait).
    ~DaemonFixture();
    DaemonFixture(const DaemonFixture&) = delete;
    DaemonFixture& operator=(const DaemonFixture&) = delete;

    // Starts the daemon and waits until it listens. Throws std::runtime_error with its log when
    // it ends or does not listen in time.
    void start();
    // The same with the daemon's standard output and error on the descriptor (a pipe's end, say)
    // in place of the log file, which then holds nothing of this run.
    void start(int log_descriptor);
    // Sends the signal and waits for the daemon to end; its exit code, -1 when a signal ended it.
    int stop(int signal = SIGTERM);
    // Waits for a daemon that ends by itself; its exit code, or nothing after the deadline.
    std::optional<int> wait_for_exit(std::chrono::seconds deadline = std::chrono::seconds{120});
    bool running() const noexcept { return pid > 0; }
    pid_t process_id() const noexcept { return pid; }

    // "unix:" and the socket's path, or the TCP address of the options.
    const std::string& address() const noexcept { return server_address; }
    std::filesystem::path socket_path() const { return dir / "kestrovia.socket"; }
    const std::filesystem::path& folder() const noexcept { return dir.path(); }
    // KESTROVIA_STORAGE of the daemon and of its clients.
    std::filesystem::path storage() const { return dir / "storage"; }
    // KESTROVIA_SYSTEMD_UNIT_DIR: where "/install" writes the service unit.
    std::filesystem::path unit_folder() const { return dir / "units"; }
    // The environment the daemon runs with (the changes to this process's).
    const Environment& environment() const noexcept { return daemon_environment; }
    // Sets (or, with an empty value, removes) a variable for the daemon's next start.
    void set_environment(const std::string& name, const std::string& value)
    {
        daemon_environment.emplace_back(name, value);
    }
    // The daemon's command line as start() runs it.
    std::vector<std::string> command_line() const;

    // Everything the daemon wrote to standard output and error, over all its runs.
    std::filesystem::path log_file() const { return dir / "kestroviad.log"; }
    std::string log() const;
    // The log's last `bytes`, under a heading: what a failed test prints.
    std::string log_tail(std::size_t bytes = 30000) const;
    bool wait_for_log(const std::string& text,
                      std::chrono::seconds deadline = std::chrono::seconds{120}) const;

    // The client's side: its home, its environment (home and XDG folders, the daemon's address
    // and storage root), the identity that `kestrovia` makes there on its first run.
    std::filesystem::path client_home() const { return dir / "client-home"; }
    Environment client_environment() const;
    // The environment of another user of the machine, with a home (and so a client identity) of
    // their own, who finds the daemon's root certificate under `storage` (the daemon's storage
    // when empty).
    Environment other_user_environment(const std::filesystem::path& home,
                                       const std::filesystem::path& storage = {}) const;
    TlsIdentity client_identity() const;
    // Registers the client's identity (made if missing) with the daemon's store, as "/install"
    // does for the installing user; the store must still be empty for it to take effect.
    ProgramResult install_client() const;
    // Runs `kestrovia` with the arguments in the client's environment.
    ProgramResult run_client(const std::vector<std::string>& arguments,
                             const std::string& input = {},
                             std::chrono::seconds deadline = std::chrono::seconds{300}) const;

    // The same on a terminal of its own, answering its prompts (see run_on_terminal).
    ProgramResult run_client_on_terminal(const std::vector<std::string>& arguments,
                                         const std::vector<TerminalAnswer>& answers,
                                         std::chrono::seconds deadline = std::chrono::seconds{
                                             300}) const;

    // In-process calls that present `identity` and trust the daemon's root certificate.
    std::shared_ptr<grpc::Channel> channel(const TlsIdentity& identity) const;
    std::unique_ptr<Rpc::Stub> stub(const TlsIdentity& identity) const
    {
        return Rpc::NewStub(channel(identity));
    }
    std::string root_certificate() const;

private:
    Options options;
    TempDir dir;
    std::string server_address;
    Environment daemon_environment;
    pid_t pid{-1};
    // The home the daemon runs with: the last word on HOME in its environment.
    std::filesystem::path daemon_home() const;
    // One per home the daemon ran with: what the daemon left is ended also when this process
    // ends before the destructor runs.
    std::vector<std::unique_ptr<HomeReaper>> reapers;
};
} // namespace kestrovia::test
