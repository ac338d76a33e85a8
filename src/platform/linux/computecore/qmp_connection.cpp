/*
 * Speaks the emulator's control protocol, one JSON text per line, over a Unix socket. The
 * constructor connects and negotiates on the caller's thread, then starts a reader thread, which
 * from then on is the only one to receive. Callers of execute send a numbered request and sleep
 * until the reader has stored the reply with that number or has marked the connection as gone.
 * Events go straight from the reader to the handler.
 */
#include "qmp_connection.h"

#include <kestrovia/logging/log.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrovia::hyperv::hcs
{
namespace
{
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

constexpr auto category = "computecore";

std::chrono::milliseconds left_until(Clock::time_point deadline)
{
    // Never below zero: poll takes a negative timeout as waiting for ever.
    return std::max(std::chrono::milliseconds{0},
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}
} // namespace

QmpConnection::QmpConnection(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                             EventHandler on_event)
    : socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)},
      wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}, on_event{std::move(on_event)}
{
    if (!socket || !wake)
        throw QmpError{std::string{"cannot make a socket: "} + std::strerror(errno)};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto text = path.string();
    // The path needs room for its terminating zero: sun_path has 108 bytes on Linux, so 107
    // characters still fit.
    if (text.size() >= sizeof address.sun_path)
        throw QmpError{"the control socket's path is too long: " + text};
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw QmpError{"cannot connect to " + text + ": " + std::strerror(errno)};

    // One deadline covers the greeting and the negotiation together, however many lines arrive.
    const auto deadline = Clock::now() + timeout;
    // The emulator greets a client only when no other one is connected.
    const auto greeting = read_line_now(left_until(deadline));
    if (greeting.find("\"QMP\"") == std::string::npos)
        throw QmpError{"the emulator did not greet: " + greeting};
    // The emulator accepts no other command before this one.
    send(R"({"execute": "qmp_capabilities", "id": 0})", std::nullopt);
    for (;;)
    {
        // A line with neither word, such as an early event, is dropped without reaching the
        // handler.
        const auto reply = read_line_now(left_until(deadline));
        if (reply.find("\"return\"") != std::string::npos)
            break;
        if (reply.find("\"error\"") != std::string::npos)
            throw QmpError{"the emulator refused the protocol: " + reply};
    }
    // Started last, because the reader uses the socket and the pending bytes without a lock; the
    // constructor must be done with both.
    reader = std::thread{[this] { read_replies(); }};
}

QmpConnection::~QmpConnection()
{
    // The reader uses this object's members, so it has to end before they go. The event handler
    // must not destroy the connection: it runs on the reader, and a thread cannot join itself.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
    if (reader.joinable())
        reader.join();
}

bool QmpConnection::closed() const
{
    const std::lock_guard lock{mutex};
    return gone;
}

std::string QmpConnection::read_line_now(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;)
    {
        // One recv may bring half a line or several. What follows the first line break stays in
        // pending for the next call, or for the reader.
        if (const auto end = pending.find('\n'); end != std::string::npos)
        {
            auto line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        pollfd entry{socket.get(), POLLIN, 0};
        const auto ready = ::poll(&entry, 1, static_cast<int>(left_until(deadline).count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            throw QmpError{"the emulator did not answer in time"};
        char buffer[4096];
        const auto got = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (got <= 0)
            throw QmpError{"the emulator closed its control connection"};
        pending.append(buffer, static_cast<std::size_t>(got));
    }
}

// The lock is held for the whole line, so that commands of two threads cannot mix. It is not the
// mutex of the replies: a send that blocks does not keep the reader from storing them.
void QmpConnection::send(const std::string& line, std::optional<int> pass_fd)
{
    const std::lock_guard lock{send_mutex};
    std::string data = line + "\n";
    std::size_t done = 0;
    while (done < data.size())
    {
        iovec part{data.data() + done, data.size() - done};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        // The descriptor rides with the first byte of the command that names it.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
        // If the first call takes 60 of 100 bytes, the second sends the other 40 without the
        // descriptor, which would otherwise arrive twice.
        if (pass_fd && done == 0)
        {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            auto* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &*pass_fd, sizeof(int));
        }
        // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE, which by
        // default ends the process.
        const auto sent = ::sendmsg(socket.get(), &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            throw QmpError{std::string{"cannot send to the emulator: "} + std::strerror(errno)};
        done += static_cast<std::size_t>(sent);
    }
}

json::value QmpConnection::execute(const std::string& command, const json::object& arguments,
                                   std::chrono::milliseconds timeout, std::optional<int> pass_fd)
{
    std::uint64_t id = 0;
    {
        const std::lock_guard lock{mutex};
        if (gone)
            throw QmpError{"the emulator's control connection is closed"};
        id = next_id++;
    }
    json::object request{{"execute", command}, {"id", id}};
    if (!arguments.empty())
        request["arguments"] = arguments;
    send(json::serialize(request), pass_fd);

    std::unique_lock lock{mutex};
    // The reply may be stored before this wait begins; the predicate is checked first, so it is
    // not missed. The timeout covers the wait alone, not the send.
    if (!replied.wait_for(lock, timeout, [&] { return gone || replies.contains(id); }))
        throw QmpError{"no answer to " + command + " in time"};
    const auto found = replies.find(id);
    // A reply that came before the connection closed is still found and returned.
    if (found == replies.end())
        throw QmpError{"the emulator closed its control connection during " + command};
    const auto reply = std::move(found->second);
    replies.erase(found);
    lock.unlock();

    if (const auto* error = reply.if_contains("error"))
    {
        const auto* description =
            error->is_object() ? error->as_object().if_contains("desc") : nullptr;
        throw QmpError{command + ": " +
                       (description && description->is_string()
                            ? std::string{description->get_string()}
                            : json::serialize(*error))};
    }
    const auto* value = reply.if_contains("return");
    return value ? *value : json::value{};
}

void QmpConnection::read_replies()
{
    for (;;)
    {
        // Lines the constructor read ahead are handled before the first poll; otherwise they would
        // lie there until the emulator sent more.
        while (true)
        {
            const auto end = pending.find('\n');
            if (end == std::string::npos)
                break;
            const auto line = pending.substr(0, end);
            pending.erase(0, end + 1);
            dispatch(line);
        }
        pollfd entries[] = {{socket.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (entries[1].revents)
            break;
        char buffer[4096];
        const auto got = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(got));
    }
    {
        // Set under the mutex, so that a caller between testing its predicate and falling asleep
        // cannot miss the notification.
        const std::lock_guard lock{mutex};
        gone = true;
    }
    replied.notify_all();
}

void QmpConnection::dispatch(const std::string& line)
{
    boost::system::error_code error;
    auto message = json::parse(line, error);
    if (error || !message.is_object())
    {
        logging::log_warning(category, "the emulator sent what is not JSON: {}", line);
        return;
    }
    auto& object = message.as_object();
    if (const auto* event = object.if_contains("event"); event && event->is_string())
    {
        // The handler runs on the reader thread. If it called execute, it would wait for a reply
        // that only this thread can store, until the timeout.
        if (on_event)
        {
            const auto* data = object.if_contains("data");
            on_event(std::string{event->get_string()},
                     data && data->is_object() ? data->as_object() : json::object{});
        }
        return;
    }
    const auto* id = object.if_contains("id");
    if (!id || !id->is_number())
        return;
    {
        const std::lock_guard lock{mutex};
        replies[json::value_to<std::uint64_t>(*id)] = std::move(object);
    }
    // Several callers may be waiting, each for its own id, so all are woken and those without a
    // reply sleep on.
    replied.notify_all();
}
} // namespace kestrovia::hyperv::hcs
