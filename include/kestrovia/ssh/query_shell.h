// A shell kept open on a session for the short commands that only read the guest's state (its
// addresses, its load). The server starts a session process, and that process the user's shell,
// for every command on a channel of its own: on a slow guest that costs more than the command.
// Commands sent to one shell that stays open cost only themselves.
//
// Each command is evaluated with its standard input closed, followed by a line with a marker
// and its exit status on the standard output and a line with the marker on the standard error,
// by which its output is told from the next one's. A shell that cannot be opened, or that ends
// while a command runs, gives way to a channel of the command's own: the commands sent here only
// read, so running one again is harmless. A shell whose command did not end in time is closed,
// as what it writes next no longer belongs to any command.
#pragma once

#include <kestrovia/ssh/libssh_handles.h>
#include <kestrovia/ssh/ssh_process.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrovia
{
// The shell of one session; used only under the session's lock.
class QueryShell
{
public:
    struct Result
    {
        int exit_status{0};
        std::string output;
        std::string error;
    };

    // Runs `cmd` in the shell, opening it first if it is not open. Nothing when the shell could
    // not be opened or ended before the command did (it is then closed); SSHProcessTimeoutException
    // when the command did not end within `timeout` (the shell is then closed too).
    std::optional<Result> run(ssh_session session, const std::string& cmd,
                              std::chrono::milliseconds timeout);
    // The user's own shell by default, as a command on its own channel gets it, reading its
    // commands from the channel. A shell that does not speak the POSIX shell's language is never
    // used: its session's queries all get channels of their own.
    explicit QueryShell(std::string shell_command = R"(exec "$SHELL")");
    void close() noexcept;
    bool is_open() const noexcept { return channel != nullptr; }

private:
    enum class Read
    {
        found,
        ended,
        timed_out
    };
    // What a stream has brought: its first bytes and its last ones, `cut` when what lay between
    // was dropped.
    struct Received
    {
        std::string text;
        bool cut{false};
    };
    // One stream of the shell's channel as it is read, up to its ending (a marker's line). At
    // most `limit` bytes of what comes before the ending are kept, and the last bytes where it
    // may still start: a guest that writes without end costs time (up to the deadline), never
    // memory.
    struct Reading
    {
        std::string ending;
        std::size_t limit{0};
        // The ending is followed by an exit status and a line feed.
        bool status_follows{false};
        Received received;
        // Where the ending was found, or where the search for it goes on.
        std::size_t from{0};
        bool found{false};
        // What followed the ending was no exit status.
        bool out_of_step{false};

        void take(const char* data, std::size_t size);
    };
    bool open(ssh_session session, std::chrono::steady_clock::time_point deadline);
    // Reads both streams until the output's ending has come (and the error output's, with
    // `both`).
    Read read_until(Reading& out, Reading& err, bool both,
                    std::chrono::steady_clock::time_point deadline);
    bool send(const std::string& text);

    std::string shell_command;
    SSHChannelUPtr channel;
    std::string marker;
    std::uint64_t commands{0};
    bool unusable{false};
};

// A command run through the session's QueryShell, or, when the shell cannot be used, on a channel
// of its own (a PlainSSHProcess). Holds the session's lock until its exit status has been read,
// like a PlainSSHProcess.
class QueryShellProcess : public SSHProcess
{
public:
    QueryShellProcess(ssh_session session, QueryShell& shell, const std::string& cmd,
                      std::unique_lock<std::mutex> session_lock);
    ~QueryShellProcess() override;

    bool exit_status_known(std::chrono::milliseconds timeout) override;
    int exit_status(std::chrono::milliseconds timeout) override;
    std::string read_stdout() override;
    std::string read_stderr() override;
    const std::string& command() const override;

private:
    void finish(std::chrono::milliseconds timeout);

    std::unique_lock<std::mutex> session_lock;
    ssh_session session;
    QueryShell& shell;
    std::string cmd;
    std::optional<QueryShell::Result> result;
    std::exception_ptr failure;
    // The command on a channel of its own, once the shell gave way.
    std::unique_ptr<SSHProcess> own_channel;
};
} // namespace kestrovia
