/*
 * Runs a shell or a command line over an SSH channel and returns its exit code. The constructor
 * opens the channel on a connected session, registers for the exit signal and creates the console
 * that moves the data. open_shell and exec both end in run_command_line, which sends the request,
 * lets pump carry input and output until the channel ends, and then works out the exit code.
 * During pump two threads use the same channel and console: a second one for output, the calling
 * one for input.
 */
#include <kestrovia/client/cli/ssh_client.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/ssh/plain_ssh_session.h>
#include <kestrovia/ssh/ssh_client_key_provider.h>
#include <kestrovia/ssh/ssh_exception.h>
#include <kestrovia/ssh/throw_on_error.h>
#include <kestrovia/utils/shell_escape.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <thread>

namespace kestrovia
{
namespace
{
constexpr auto category = "ssh client";

std::unique_ptr<SSHSession> connect(const std::string& host, int port, const std::string& username,
                                    const std::string& priv_key_blob)
{
    // The key provider is destroyed when this function returns; only the session goes on.
    const SSHClientKeyProvider key_provider{priv_key_blob};
    return std::make_unique<PlainSSHSession>(host, port, username, key_provider);
}

// Joins the output thread on every way out of the pump.
class JoiningThread
{
public:
    template <typename Function>
    explicit JoiningThread(Function&& function) : thread{std::forward<Function>(function)}
    {
    }
    ~JoiningThread() { thread.join(); }
    JoiningThread(const JoiningThread&) = delete;
    JoiningThread& operator=(const JoiningThread&) = delete;

private:
    // Must hold a joinable thread at destruction: join on any other throws, and from a destructor
    // that ends the program.
    std::thread thread;
};
} // namespace

SSHClient::SSHClient(const std::string& host, int port, const std::string& username,
                     const std::string& priv_key_blob, const ConsoleFactory& console_creator)
    : SSHClient{connect(host, port, username, priv_key_blob), console_creator}
{
}

SSHClient::SSHClient(std::unique_ptr<SSHSession> new_session, const ConsoleFactory& console_creator)
    : session{std::move(new_session)}
{
    auto& lib = Libssh::instance();
    const auto native_session = session->native_handle();
    // Owned by the client from here on, so that a failure to open it still releases it.
    channel.reset(lib.ssh_channel_new(native_session));
    SSH::throw_on_error(native_session, "[ssh client] channel creation failed",
                        &Libssh::ssh_channel_open_session, channel.get());

    // Sets the size field by which libssh recognises a filled structure, so it has to come before
    // the registration.
    ssh_callbacks_init(&callbacks);
    callbacks.userdata = this;
    callbacks.channel_exit_signal_function = &SSHClient::on_exit_signal;
    // libssh keeps the address of the structure, and userdata is the address of this object; both
    // must stay valid until the destructor removes the callbacks.
    lib.ssh_add_channel_callbacks(channel.get(), &callbacks);

    console = console_creator(channel.get());
}

SSHClient::~SSHClient()
{
    // The console goes first, then the channel, then the session.
    console.reset();
    // While the channel still exists and before the structure it points to goes away with this
    // object.
    if (channel)
        Libssh::instance().ssh_remove_channel_callbacks(channel.get(), &callbacks);
}

// Called by libssh when the remote side reports that a signal ended the program. The result is
// kept for exit_code, which reads it after the pump.
void SSHClient::on_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char*,
                               const char*, void* userdata)
{
    auto* client = static_cast<SSHClient*>(userdata);
    client->exit_signal = signal ? signal : "";
    client->core_dumped = core != 0;
}

int SSHClient::open_shell()
{
    // An empty list gives an empty command line, which run_command_line takes as a request for a
    // shell.
    return exec({});
}

int SSHClient::exec(const std::vector<std::vector<std::string>>& args_list)
{
    std::string cmd_line;
    for (const auto& args : args_list)
    {
        // With "&&" the remote shell stops at the first command that fails: {{"cd", "/tmp"},
        // {"ls"}} becomes cd /tmp&&ls.
        if (!cmd_line.empty())
            cmd_line += "&&";
        cmd_line += utils::join_command_line(args, true);
    }
    return run_command_line(cmd_line);
}

int SSHClient::run_command_line(const std::string& cmd_line)
{
    const auto native_session = session->native_handle();
    if (cmd_line.empty())
        SSH::throw_on_error(native_session, "[ssh client] shell request failed",
                            &Libssh::ssh_channel_request_shell, channel.get());
    else
        SSH::throw_on_error(native_session, "[ssh client] exec request failed",
                            &Libssh::ssh_channel_request_exec, channel.get(), cmd_line.c_str());

    pump();
    // Safe to read only after pump, which has joined the output thread by then. A write failure
    // takes precedence over the exit code of the program.
    if (const auto failure = console->output_failure(); !failure.empty())
        throw SSHException{fmt::format("[ssh client] could not write the output: {}", failure)};
    return exit_code();
}

void SSHClient::pump()
{
    auto& lib = Libssh::instance();
    const auto ch = channel.get();

    // Declared before the input loop, so that its destructor waits for the remaining output even
    // when forward_input throws.
    JoiningThread output{[this, &lib, ch]
                         {
                             while (lib.ssh_channel_is_open(ch) && !lib.ssh_channel_is_eof(ch))
                                 console->forward_output();
                             // Runs once, after the last round of output.
                             console->finish();
                         }};

    while (lib.ssh_channel_is_open(ch))
    {
        if (lib.ssh_channel_is_eof(ch))
            break;
        // The state of the channel is looked at only between calls, so the loop ends no sooner
        // than the running call returns.
        console->forward_input();
    }
}

int SSHClient::exit_code()
{
    auto& lib = Libssh::instance();
    // The highest value turns into -1 in the cast at the end, so a code that libssh does not fill
    // in is returned as -1; a real code such as 3 passes unchanged.
    std::uint32_t code = std::numeric_limits<std::uint32_t>::max();
    char* signal = nullptr;
    int core = 0;

    const auto state = lib.ssh_channel_get_exit_state(channel.get(), &code, &signal, &core);
    // libssh hands over the signal name as a string of the caller's, which has to be copied before
    // it is freed.
    if (signal)
    {
        exit_signal = signal;
        core_dumped = core != 0;
        lib.ssh_string_free_char(signal);
    }

    // A program ended by a signal has no exit status; the signal that ended it is reported and
    // the exit code stays -1.
    if (state != SSH_OK && !exit_signal)
        throw SSHException{fmt::format("{}: '{}'", "[ssh client] could not obtain exit state",
                                       SSH::error_text(session->native_handle()))};

    if (exit_signal)
        logging::log_error(category, "Process terminated by signal: {}{}", *exit_signal,
                           core_dumped ? " (core dumped)" : "");
    return static_cast<int>(code);
}
} // namespace kestrovia
