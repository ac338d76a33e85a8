#include <kestrovia/logging/log.h>
#include <kestrovia/ssh/plain_ssh_process.h>
#include <kestrovia/ssh/query_shell.h>
#include <kestrovia/utils/shell_escape.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <random>

namespace kestrovia
{
namespace
{
constexpr auto category = "ssh query shell";
using Clock = std::chrono::steady_clock;

std::string new_marker()
{
    std::random_device random;
    std::uniform_int_distribution<unsigned> digit{0, 15};
    std::string marker = "kestrovia-query-";
    for (int i = 0; i < 32; ++i)
        marker += "0123456789abcdef"[digit(random)];
    return marker;
}

int milliseconds_left(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}
} // namespace

bool QueryShell::send(const std::string& text)
{
    auto& lib = Libssh::instance();
    std::size_t sent = 0;
    while (sent < text.size())
    {
        const auto n = lib.ssh_channel_write(channel.get(), text.data() + sent,
                                             static_cast<uint32_t>(text.size() - sent));
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

QueryShell::Read QueryShell::read_until(bool is_stderr, const std::string& ending,
                                        std::string& text, Clock::time_point deadline,
                                        std::size_t from)
{
    auto& lib = Libssh::instance();
    std::array<char, 4096> buffer{};
    for (;;)
    {
        if (text.find(ending, from) != std::string::npos)
            return Read::found;
        const auto left = milliseconds_left(deadline);
        if (left == 0)
            return Read::timed_out;
        const int n = lib.ssh_channel_read_timeout(channel.get(), buffer.data(), buffer.size(),
                                                   is_stderr ? 1 : 0, left);
        if (n > 0)
        {
            text.append(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 || lib.ssh_channel_is_eof(channel.get()) != 0 ||
            lib.ssh_channel_is_closed(channel.get()) != 0)
            return Read::ended;
    }
}

bool QueryShell::open(ssh_session session, Clock::time_point deadline)
{
    auto& lib = Libssh::instance();
    if (lib.ssh_is_connected(session) == 0)
        return false;
    channel.reset(lib.ssh_channel_new(session));
    if (!channel || lib.ssh_channel_open_session(channel.get()) != SSH_OK ||
        lib.ssh_channel_request_exec(channel.get(), shell_command.c_str()) != SSH_OK)
    {
        logging::log_debug(category, "Cannot open a shell for queries: {}",
                           lib.ssh_get_error(session));
        close();
        return false;
    }
    // Whatever the shell writes before its first command (a start-up file's greeting) is no
    // command's output.
    marker = new_marker();
    commands = 0;
    // The commands are framed in the POSIX shell's language: the first line prints "<ready>-0"
    // only in a shell that speaks it, the second prints "<ready>" in any shell.
    const auto ready = marker + "-ready";
    std::string output;
    std::string error;
    if (!send(fmt::format("true; printf '%s-%s\\n' {0} \"$?\"\nprintf '%s\\n' {0}\n"
                          "printf '%s\\n' {0} >&2\n",
                          ready)) ||
        read_until(false, ready + '\n', output, deadline) != Read::found)
    {
        logging::log_debug(category, "The shell for queries did not start");
        close();
        return false;
    }
    if (output.find(ready + "-0\n") == std::string::npos)
    {
        // Every query of the session goes to a channel of its own, as before.
        logging::log_debug(category, "The user's shell does not take the queries' commands");
        unusable = true;
        close();
        return false;
    }
    if (read_until(true, ready + '\n', error, deadline) != Read::found)
    {
        logging::log_debug(category, "The shell for queries did not start");
        close();
        return false;
    }
    logging::log_trace(category, "Opened a shell for queries");
    return true;
}

std::optional<QueryShell::Result> QueryShell::run(ssh_session session, const std::string& cmd,
                                                  std::chrono::milliseconds timeout)
{
    if (unusable)
        return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    auto& lib = Libssh::instance();
    if (channel && (lib.ssh_channel_is_eof(channel.get()) != 0 ||
                    lib.ssh_channel_is_closed(channel.get()) != 0))
        close();
    if (!channel && !open(session, deadline))
        return std::nullopt;

    // A marker of its own for each command: nothing a command left behind can pass for the end of
    // a later one.
    const auto end = fmt::format("{}-{}", marker, ++commands);
    const auto status_line = '\n' + end + ' ';
    const auto error_end = '\n' + end + '\n';
    Result result;
    std::string output;
    const auto outcome = [&]
    {
        // Handed to eval as one word, so that not even a command that does not parse can take
        // the markers with it.
        if (!send(fmt::format("eval {0} </dev/null; printf '\\n%s %d\\n' {1} \"$?\"; "
                              "printf '\\n%s\\n' {1} >&2\n",
                              utils::shell_escape(cmd), end)))
            return Read::ended;
        // The marker's line ends with the exit status.
        if (const auto read = read_until(false, status_line, output, deadline); read != Read::found)
            return read;
        if (const auto read = read_until(false, "\n", output, deadline,
                                         output.find(status_line) + status_line.size());
            read != Read::found)
            return read;
        return read_until(true, error_end, result.error, deadline);
    }();

    if (outcome == Read::timed_out)
    {
        close();
        throw SSHProcessTimeoutException{cmd, timeout};
    }
    auto parsed = std::errc::invalid_argument;
    if (outcome == Read::found)
    {
        const auto at = output.find(status_line);
        const auto status = output.data() + at + status_line.size();
        parsed = std::from_chars(status, output.data() + output.size(), result.exit_status).ec;
        output.resize(at);
        result.output = std::move(output);
        result.error.resize(result.error.find(error_end));
    }
    if (parsed != std::errc{})
    {
        logging::log_debug(category, "The shell for queries ended during '{}'", cmd);
        close();
        return std::nullopt;
    }
    return result;
}

QueryShell::QueryShell(std::string shell_command) : shell_command{std::move(shell_command)} {}

void QueryShell::close() noexcept
{
    channel.reset();
}

QueryShellProcess::QueryShellProcess(ssh_session session, QueryShell& shell, const std::string& cmd,
                                     std::unique_lock<std::mutex> session_lock)
    : session_lock{std::move(session_lock)}, session{session}, shell{shell}, cmd{cmd}
{
}

QueryShellProcess::~QueryShellProcess() = default;

void QueryShellProcess::finish(std::chrono::milliseconds timeout)
{
    if (result || failure || own_channel)
        return;
    const auto start = Clock::now();
    try
    {
        result = shell.run(session, cmd, timeout);
    }
    catch (...)
    {
        failure = std::current_exception();
        return;
    }
    if (result)
        return;
    // The lock goes with the command to its own channel.
    own_channel = std::make_unique<PlainSSHProcess>(session, cmd, std::move(session_lock));
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    own_channel->exit_status_known(std::max(timeout - spent, std::chrono::milliseconds{1}));
}

bool QueryShellProcess::exit_status_known(std::chrono::milliseconds timeout)
{
    finish(timeout);
    if (failure)
        std::rethrow_exception(failure);
    if (own_channel)
        return own_channel->exit_status_known(std::chrono::milliseconds{0});
    return true;
}

int QueryShellProcess::exit_status(std::chrono::milliseconds timeout)
{
    finish(timeout);
    if (own_channel)
        return own_channel->exit_status(std::chrono::milliseconds{0});
    // The session is free again once this returns or throws.
    auto lock = std::move(session_lock);
    if (failure)
        std::rethrow_exception(failure);
    return result->exit_status;
}

std::string QueryShellProcess::read_stdout()
{
    if (own_channel)
        return own_channel->read_stdout();
    return result ? result->output : std::string{};
}

std::string QueryShellProcess::read_stderr()
{
    if (own_channel)
        return own_channel->read_stderr();
    return result ? result->error : std::string{};
}

const std::string& QueryShellProcess::command() const
{
    return cmd;
}
} // namespace kestrovia
