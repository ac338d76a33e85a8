// An interactive shell, or one command line, run inside an instance over SSH and joined to the
// user's terminal through a console; its exit status becomes the command's.
#pragma once

#include <kestrovia/client/common/console.h>
#include <kestrovia/ssh/libssh_handles.h>
#include <kestrovia/ssh/ssh_session.h>

#include <libssh/callbacks.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovia
{
class SSHClient
{
public:
    using ConsoleFactory = std::function<std::unique_ptr<Console>(ssh_channel)>;

    // Connects and authenticates with the private key text; throws SSHException.
    SSHClient(const std::string& host, int port, const std::string& username,
              const std::string& priv_key_blob, const ConsoleFactory& console_creator);
    // Opens one session channel and makes its console; throws SSHException.
    SSHClient(std::unique_ptr<SSHSession> session, const ConsoleFactory& console_creator);
    ~SSHClient();
    SSHClient(const SSHClient&) = delete;
    SSHClient& operator=(const SSHClient&) = delete;

    int open_shell();
    // The argument lists, each quoted for the shell, run one after another while they succeed.
    int exec(const std::vector<std::vector<std::string>>& args_list);
    // A shell when the text is empty. Returns the remote exit status.
    int run_command_line(const std::string& cmd_line);

private:
    void pump();
    int exit_code();
    static void on_exit_signal(ssh_session session, ssh_channel channel, const char* signal,
                               int core, const char* errmsg, const char* lang, void* userdata);

    std::unique_ptr<SSHSession> session;
    SSHChannelUPtr channel;
    // libssh before 0.11 keeps no signal name; the channel's callback does.
    ssh_channel_callbacks_struct callbacks{};
    std::optional<std::string> exit_signal;
    bool core_dumped{false};
    std::unique_ptr<Console> console;
};
} // namespace kestrovia
