#include <kestrovia/logging/log.h>
#include <kestrovia/ssh/guest_output.h>
#include <kestrovia/ssh/plain_ssh_process.h>
#include <kestrovia/ssh/throw_on_error.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace kestrovia
{
namespace
{
constexpr auto category = "ssh process";
constexpr uint32_t read_chunk = 4096;
// How long the rest of a finished command's output may keep the session waiting: a child the
// command left running in the background can hold its streams open for ever.
constexpr int output_stall_limit = 5000;
} // namespace

ExitlessSSHProcessException::ExitlessSSHProcessException(const std::string& command,
                                                         const std::string& cause)
    : SSHException{
          fmt::format("failed to obtain exit status for remote process '{}': {}", command, cause)}
{
}

SSHProcessExitError::SSHProcessExitError(const std::string& command, const std::string& error)
    : ExitlessSSHProcessException{command, fmt::format("SSH error: {}", error)}
{
}

SSHProcessTimeoutException::SSHProcessTimeoutException(const std::string& command,
                                                       std::chrono::milliseconds timeout)
    : ExitlessSSHProcessException{command, fmt::format("timed out after {} ms", timeout.count())}
{
}

PlainSSHProcess::PlainSSHProcess(ssh_session session, const std::string& cmd,
                                 std::unique_lock<std::mutex> session_lock)
    : session_lock{std::move(session_lock)}, session{session}, cmd{cmd}
{
    make_channel();
}

PlainSSHProcess::~PlainSSHProcess()
{
    release_channel();
}

void PlainSSHProcess::on_exit_status(ssh_session, ssh_channel, int status, void* userdata)
{
    auto& result = static_cast<PlainSSHProcess*>(userdata)->exit_result;
    // A stored failure is final: a status arriving after a time-out does not undo it.
    if (std::holds_alternative<std::monostate>(result))
        result = status;
}

void PlainSSHProcess::make_channel()
{
    auto& lib = Libssh::instance();
    if (lib.ssh_is_connected(session) == 0)
        throw SSHException{fmt::format(
            "unable to create a channel for remote process: '{}', the SSH session is not connected",
            cmd)};

    channel.reset(lib.ssh_channel_new(session));
    if (channel)
    {
        ssh_callbacks_init(&callbacks);
        callbacks.userdata = this;
        callbacks.channel_exit_status_function = &PlainSSHProcess::on_exit_status;
        callbacks_registered = lib.ssh_add_channel_callbacks(channel.get(), &callbacks) == SSH_OK;
    }

    SSH::throw_on_error(session, "[ssh proc] failed to open session channel",
                        &Libssh::ssh_channel_open_session, channel.get());
    SSH::throw_on_error(session, "[ssh proc] exec request failed",
                        &Libssh::ssh_channel_request_exec, channel.get(), cmd.c_str());
}

bool PlainSSHProcess::exit_status_known(std::chrono::milliseconds timeout)
{
    if (auto* failure = std::get_if<std::exception_ptr>(&exit_result))
        std::rethrow_exception(*failure);
    if (std::holds_alternative<int>(exit_result))
        return true;
    try
    {
        read_exit_status(timeout, false);
        return true;
    }
    catch (const SSHProcessTimeoutException&)
    {
        return false;
    }
}

int PlainSSHProcess::exit_status(std::chrono::milliseconds timeout)
{
    // The session is free again once this returns or throws, whatever happens. Another thread
    // may use it from then on: the rest of the output is read and the channel freed first, as
    // both touch the session.
    auto lock = std::move(session_lock);
    if (lock.owns_lock())
    {
        try
        {
            if (std::holds_alternative<std::monostate>(exit_result))
                read_exit_status(timeout, true);
        }
        catch (...)
        {
            release_channel();
            throw;
        }
        keep_output();
        release_channel();
    }
    if (auto* failure = std::get_if<std::exception_ptr>(&exit_result))
        std::rethrow_exception(*failure);
    return std::get<int>(exit_result);
}

void PlainSSHProcess::keep_output()
{
    for (auto [type, kept] :
         {std::pair{StreamType::out, &kept_stdout}, std::pair{StreamType::err, &kept_stderr}})
    {
        try
        {
            read_stream(type, *kept, output_stall_limit);
        }
        catch (...)
        {
            if (!output_failure)
                output_failure = std::current_exception();
        }
    }
}

void PlainSSHProcess::release_channel()
{
    if (channel && callbacks_registered)
        Libssh::instance().ssh_remove_channel_callbacks(channel.get(), &callbacks);
    callbacks_registered = false;
    channel.reset();
    released = true;
}

void PlainSSHProcess::read_exit_status(std::chrono::milliseconds timeout, bool save_failure)
{
    auto fail = [this, save_failure](auto exception)
    {
        auto failure = std::make_exception_ptr(exception);
        if (save_failure)
            exit_result = failure;
        std::rethrow_exception(failure);
    };

    if (!channel)
        fail(SSHProcessExitError{cmd, "channel is null"});

    auto& lib = Libssh::instance();
    SSHEventUPtr event{lib.ssh_event_new()};
    if (!event)
        fail(SSHProcessExitError{cmd, "could not allocate event"});
    if (!callbacks_registered)
        fail(SSHProcessExitError{cmd, "could not register callback"});
    if (lib.ssh_event_add_session(event.get(), session) != SSH_OK)
    {
        const char* error = lib.ssh_get_error(session);
        fail(SSHProcessExitError{cmd, fmt::format("could not add event to session: {}",
                                                  error && *error ? error : "Empty error")});
    }

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    int rc = SSH_OK;
    for (auto now = clock::now();
         now < deadline && rc == SSH_OK && !std::holds_alternative<int>(exit_result);
         now = clock::now())
    {
        // Each poll waits at most for the time that is left, so a wait ends near its limit even
        // when other traffic wakes it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // What the command writes meanwhile stays on the channel for its reader, who may serve
        // it as a stream of its own (an SFTP session's, say); the channel's window bounds it.
        rc = lib.ssh_event_dopoll(event.get(),
                                  static_cast<int>(std::clamp<long long>(left, 1, INT_MAX)));
    }

    if (std::holds_alternative<int>(exit_result))
        return;
    if (rc == SSH_ERROR)
        fail(SSHProcessExitError{cmd,
                                 fmt::format("ssh_event_dopoll failed: {}", std::strerror(errno))});
    fail(SSHProcessTimeoutException{cmd, timeout});
}

void PlainSSHProcess::keep_read(std::string& kept, const char* data, std::size_t size)
{
    // The rest is read all the same, so that the channel ends as it would.
    const auto room = guest_output_limit - std::min(kept.size(), guest_output_limit);
    kept.append(data, std::min(room, size));
    if (size > room && !output_cut)
    {
        output_cut = true;
        logging::log_warning(category, "The output of '{}' was cut at {} bytes", cmd,
                             guest_output_limit);
    }
}

void PlainSSHProcess::read_stream(StreamType type, std::string& output, int timeout)
{
    logging::LocatedCategory{category}.log_trace("(type = {}, timeout = {})",
                                                 static_cast<int>(type), timeout);

    auto& lib = Libssh::instance();
    if (!channel)
    {
        logging::LocatedCategory{category}.log_trace("null channel");
        return;
    }
    if (lib.ssh_channel_is_closed(channel.get()) != 0)
    {
        logging::LocatedCategory{category}.log_trace("channel closed");
        return;
    }

    std::array<char, read_chunk> buffer{};
    const int is_stderr = type == StreamType::err ? 1 : 0;
    while (true)
    {
        const int n = lib.ssh_channel_read_timeout(channel.get(), buffer.data(), read_chunk,
                                                   is_stderr, timeout);
        logging::LocatedCategory{category}.log_trace("num_bytes = {}", n);
        if (n > 0)
        {
            keep_read(output, buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            return;
        if (lib.ssh_channel_is_closed(channel.get()) != 0)
        {
            logging::LocatedCategory{category}.log_trace("channel closed");
            return;
        }
        throw SSHException{fmt::format(
            "error while reading ssh channel for remote process '{}' - error: {}", cmd, n)};
    }
}

std::string PlainSSHProcess::read_kept_or(StreamType type, std::string& kept)
{
    if (!released)
    {
        // What a wait for the exit status read already comes first.
        read_stream(type, kept);
        return std::exchange(kept, {});
    }
    if (output_failure)
        std::rethrow_exception(std::exchange(output_failure, {}));
    return std::exchange(kept, {});
}

std::string PlainSSHProcess::read_stdout()
{
    return read_kept_or(StreamType::out, kept_stdout);
}

std::string PlainSSHProcess::read_stderr()
{
    return read_kept_or(StreamType::err, kept_stderr);
}

const std::string& PlainSSHProcess::command() const
{
    return cmd;
}

ssh_channel PlainSSHProcess::native_channel()
{
    return channel.get();
}
} // namespace kestrovia
