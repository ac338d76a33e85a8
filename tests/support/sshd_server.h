// A real OpenSSH server on 127.0.0.1 for tests: its own host key, configuration, authorized keys
// and log in a temporary folder, the SFTP subsystem enabled, stopped when the object goes.
//
// Typical use:
//     kestrovia::test::SshdServer sshd;
//     sshd.authorize_key(provider.public_key_as_base64());   // "ssh-rsa" unless a type is given
//     PlainSSHSession session{sshd.host(), sshd.port(), sshd.user(), provider};
//
// The server logs in VERBOSE mode to log_file(); a failing test can print log().
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrovia::test
{
class SshdServer
{
public:
    enum class SftpSubsystem
    {
        internal,      // internal-sftp, inside sshd
        openssh_server // /usr/lib/openssh/sftp-server as a separate program
    };

    struct Options
    {
        SftpSubsystem sftp = SftpSubsystem::internal;
        // Lines appended to sshd_config as they stand (for example "SetEnv PATH=/x:/usr/bin").
        std::vector<std::string> extra_config;
        // Start at once; with false, call start() later.
        bool start = true;
        // A command line that starts the server: the server's own arguments are appended. It
        // must end by exec'ing them, so that the server keeps the process it started as (for
        // example unshare(1) and a shell that mounts something first).
        std::vector<std::string> launcher;
        // Where set, the SFTP server program's input (the client's requests) or output (its
        // replies) stops after this many bytes and the rest is swallowed: a transfer stalls part
        // of the way, as over a link that hangs, until the client goes. The subsystem is then
        // OpenSSH's sftp-server behind a shell pipeline.
        std::optional<std::size_t> sftp_requests_cut_after;
        std::optional<std::size_t> sftp_replies_cut_after;
    };

    SshdServer();
    explicit SshdServer(Options options);
    ~SshdServer();
    SshdServer(const SshdServer&) = delete;
    SshdServer& operator=(const SshdServer&) = delete;

    // Starts the server (on the port it had before, or on a free port the first time) and waits
    // until it answers with its banner. Throws std::runtime_error with the server's log when it
    // does not come up.
    void start();
    // Stops the server and waits for it; existing connections keep their own processes.
    void stop();
    // Stops and starts again on the same port; with new_host_key, under a newly generated key.
    void restart(bool new_host_key = false);
    // Ends the server and every connection it serves at once, as a crash would; start() brings
    // it back on the same port.
    void kill_with_connections();
    bool running() const noexcept { return pid > 0; }
    // The listening server's process (-1 when stopped); /proc/<id>/root shows its file system.
    pid_t process_id() const noexcept { return pid; }

    const std::string& host() const noexcept { return address; }
    int port() const noexcept { return listen_port; }
    // The account the tests log in as: the one the test runs under.
    const std::string& user() const noexcept { return user_name; }
    const std::filesystem::path& directory() const noexcept { return dir; }
    std::filesystem::path log_file() const { return dir / "sshd.log"; }
    std::string log() const;

    // Adds a public key to the authorized keys: base64 of the key blob and its type.
    void authorize_key(const std::string& public_key_base64, const std::string& type = "ssh-rsa");
    // A key pair made for this server and already authorized: the private key in OpenSSH text
    // form (as libssh and the ssh client read it) and its file.
    const std::string& client_private_key() const noexcept { return client_key_text; }
    std::filesystem::path client_private_key_file() const { return dir / "client_key"; }
    // The server's host public key line, "type base64 comment".
    std::string host_public_key() const;

private:
    void write_config() const;
    void generate_host_key() const;
    void remove_host_key() const;

    Options options;
    std::filesystem::path dir;
    std::string address{"127.0.0.1"};
    std::string user_name;
    std::string client_key_text;
    int listen_port{0};
    pid_t pid{-1};
};

// Runs a program with arguments, waits for it and returns its exit code (-1 when it did not
// exit normally); standard output and error go to the file given, or are discarded.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& output = {});
} // namespace kestrovia::test
