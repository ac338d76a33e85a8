#include <kestrovia/logging/log.h>
#include <kestrovia/ssh/guest_output.h>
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
// The last bytes of a stream that are kept beyond the limit, where a marker still to come can
// start: more than any marker's line.
constexpr std::size_t guest_output_window = 4096;
// What an exit status and its line feed take at most ("-2147483648\n").
constexpr std::size_t status_length = 12;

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

void QueryShell::Reading::take(const char* data, std::size_t size)
{
    // What follows the ending belongs to no command.
    if (found)
        return;
    auto& text = received.text;
    text.append(data, size);
    const auto at = text.find(ending, from);
    if (at == std::string::npos)
    {
        // What lies between the kept start and the last bytes goes: the ending is not in it, and
        // an ending still to come starts within the last bytes.
        if (text.size() > limit + guest_output_window)
        {
            const auto tail_start = text.size() - guest_output_window;
            text.erase(limit, tail_start - limit);
            received.cut = true;
        }
        from = text.size() < ending.size() ? 0 : text.size() - ending.size() + 1;
        return;
    }
    from = at;
    if (!status_follows)
    {
        found = true;
        return;
    }
    // The exit status and its line feed follow the marker; a line that goes on is no status.
    const auto status = at + ending.size();
    const auto line_end = text.find('\n', status);
    if (line_end != std::string::npos && line_end - status < status_length)
        found = true;
    else if (text.size() - status >= status_length)
        out_of_step = true;
}

QueryShell::Read QueryShell::read_until(Reading& out, Reading& err, bool both,
                                        Clock::time_point deadline)
{
    auto& lib = Libssh::instance();
    std::array<char, 4096> buffer{};
    // The stream that is not waited for is read as it comes, so that neither fills the memory
    // (or the channel's window) while the other is awaited.
    const auto drain = [&](Reading& reading, int is_stderr)
    {
        for (int n; (n = lib.ssh_channel_read_nonblocking(channel.get(), buffer.data(),
                                                          buffer.size(), is_stderr)) > 0;)
            reading.take(buffer.data(), static_cast<std::size_t>(n));
    };
    const auto done = [&] { return out.out_of_step || (out.found && (!both || err.found)); };
    while (!done())
    {
        const auto left = milliseconds_left(deadline);
        if (left == 0)
            return Read::timed_out;
        auto& awaited = out.found ? err : out;
        const int is_stderr = out.found ? 1 : 0;
        const int n = lib.ssh_channel_read_timeout(channel.get(), buffer.data(), buffer.size(),
                                                   is_stderr, std::min(left, 100));
        if (n > 0)
            awaited.take(buffer.data(), static_cast<std::size_t>(n));
        drain(out.found ? out : err, out.found ? 0 : 1);
        if (n > 0 || done())
            continue;
        if (n < 0 || lib.ssh_channel_is_eof(channel.get()) != 0 ||
            lib.ssh_channel_is_closed(channel.get()) != 0)
        {
            drain(out, 0);
            drain(err, 1);
            return done() ? Read::found : Read::ended;
        }
    }
    return out.out_of_step ? Read::ended : Read::found;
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
    // Only the last bytes before the markers are kept: a greeting of any size costs no memory.
    Reading out{.ending = ready + '\n', .limit = 0};
    Reading err{.ending = ready + '\n', .limit = 0};
    if (!send(fmt::format("true; printf '%s-%s\\n' {0} \"$?\"\nprintf '%s\\n' {0}\n"
                          "printf '%s\\n' {0} >&2\n",
                          ready)) ||
        read_until(out, err, false, deadline) != Read::found)
    {
        logging::log_debug(category, "The shell for queries did not start");
        close();
        return false;
    }
    if (out.received.text.find(ready + "-0\n") == std::string::npos)
    {
        // Every query of the session goes to a channel of its own, as before.
        logging::log_debug(category, "The user's shell does not take the queries' commands");
        unusable = true;
        close();
        return false;
    }
    if (read_until(out, err, true, deadline) != Read::found)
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
    Reading out{.ending = '\n' + end + ' ', .limit = guest_output_limit, .status_follows = true};
    Reading err{.ending = '\n' + end + '\n', .limit = guest_output_limit};
    // Handed to eval as one word, so that not even a command that does not parse can take the
    // markers with it.
    const auto outcome = send(fmt::format("eval {0} </dev/null; printf '\\n%s %d\\n' {1} \"$?\"; "
                                          "printf '\\n%s\\n' {1} >&2\n",
                                          utils::shell_escape(cmd), end))
                             ? read_until(out, err, true, deadline)
                             : Read::ended;

    if (outcome == Read::timed_out)
    {
        close();
        throw SSHProcessTimeoutException{cmd, timeout};
    }
    Result result;
    auto parsed = std::errc::invalid_argument;
    const auto status_at = out.from + out.ending.size();
    auto& output = out.received;
    auto& error = err.received;
    if (outcome == Read::found)
        parsed = std::from_chars(output.text.data() + status_at,
                                 output.text.data() + output.text.find('\n', status_at),
                                 result.exit_status)
                     .ec;
    if (parsed != std::errc{})
    {
        logging::log_debug(category, "The shell for queries ended during '{}'", cmd);
        close();
        return std::nullopt;
    }
    // Of a longer output the first bytes are kept.
    output.text.resize(output.cut ? std::min(out.from, guest_output_limit) : out.from);
    error.text.resize(error.cut ? std::min(err.from, guest_output_limit) : err.from);
    if (output.cut || error.cut)
        logging::log_warning(category, "The output of '{}' was cut at {} bytes", cmd,
                             guest_output_limit);
    result.output = std::move(output.text);
    result.error = std::move(error.text);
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
