// The libssh realisation of SSHSession: connected and authenticated on construction (5 s to
// connect, 10 s for every later blocking call), with one lock that serialises its users.
//
// The daemon passes the file in the instance's directory where the instance's host key is
// pinned: the key seen at the first successful connection is recorded there, and a different
// key later is refused with SSHHostKeyMismatch. Other programs (the client, the mount server)
// connect to what the daemon told them and pass nothing.
#pragma once

#include <kestrovia/ssh/libssh_handles.h>
#include <kestrovia/ssh/query_shell.h>
#include <kestrovia/ssh/ssh_key_provider.h>
#include <kestrovia/ssh/ssh_session.h>
#include <kestrovia/utils/unique_fd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace kestrovia
{
class PlainSSHSession : public SSHSession
{
public:
    PlainSSHSession(const std::string& host, int port, const std::string& username,
                    const SSHKeyProvider& key_provider,
                    const std::optional<std::filesystem::path>& known_host_key_file = {},
                    utils::UniqueFd connection = {});
    ~PlainSSHSession() override;

    PlainSSHSession(const PlainSSHSession&) = delete;
    PlainSSHSession& operator=(const PlainSSHSession&) = delete;
    PlainSSHSession(PlainSSHSession&& other);
    PlainSSHSession& operator=(PlainSSHSession&& other);

    std::unique_ptr<SSHProcess> exec(const std::string& cmd, bool whisper = false) override;
    // On the session's QueryShell.
    std::unique_ptr<SSHProcess> query(const std::string& cmd) override;
    bool is_connected() const override;
    bool is_empty() const override;
    ssh_session native_handle() override;
    void shutdown_socket() override;

private:
    void set_option(ssh_options_e type, const void* value);
    // Disconnects the session and closes the connection that was handed over, once.
    void end_connection() noexcept;
    void connect_and_authenticate(const std::string& host, int port,
                                  const SSHKeyProvider& key_provider,
                                  const std::optional<std::filesystem::path>& known_host_key_file);

    // A connection the session was given; closed by end_connection.
    utils::UniqueFd given_connection;
    SSHSessionUPtr session;
    // Declared after the session: its channel goes first.
    QueryShell query_shell;
    mutable std::mutex mutex;
};
} // namespace kestrovia
