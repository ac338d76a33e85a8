#include <kestrovia/logging/log.h>
#include <kestrovia/ssh/ssh_banner_probe.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <system_error>
#include <utility>

namespace kestrovia
{
namespace
{
constexpr auto category = "ssh";
constexpr std::string_view identification = "SSH-";
// A server may send other lines before its identification; more than this is no SSH server.
constexpr std::size_t longest_preamble = 8192;
// How long the probe rests when the unread text has not grown since it last looked.
constexpr auto unchanged_pause = std::chrono::milliseconds{10};

struct AddressList
{
    addrinfo* first{nullptr};
    ~AddressList()
    {
        if (first)
            ::freeaddrinfo(first);
    }
};

// Where in the text the identification line starts; otherwise nothing, with `whole` set to the
// length of the complete lines before it (the server's preamble, which no client needs).
std::optional<std::size_t> identification_at(std::string_view text, std::size_t& whole)
{
    whole = 0;
    for (std::size_t line = 0; line < text.size();)
    {
        if (text.substr(line, identification.size()) == identification)
            return line;
        const auto end = text.find('\n', line);
        if (end == std::string_view::npos)
            return std::nullopt;
        line = end + 1;
        whole = line;
    }
    return std::nullopt;
}
} // namespace

SSHBannerProbe::SSHBannerProbe(std::string host, int port)
    : SSHBannerProbe{std::move(host), port, {}}
{
}

SSHBannerProbe::SSHBannerProbe(std::string host, int port, Timing timing)
    : address{std::move(host)}, port_number{port}, timing{timing}, patience{timing.patience},
      unanswered_patience{std::min(timing.first_unanswered_patience, timing.unanswered_patience)}
{
}

SSHBannerProbe::~SSHBannerProbe() = default;

void SSHBannerProbe::open_connection(Clock::time_point now)
{
    last_opened = now;
    if (!first_opened)
        first_opened = now;
    // Until anything answers, silence says the connection never reached the other side; after
    // the first while, a patience that may have grown.
    const bool steady = now - *first_opened < timing.steady_for;
    const auto connection_patience =
        !answered && steady ? std::min(patience, unanswered_patience) : patience;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    AddressList addresses;
    const auto port_text = std::to_string(port_number);
    if (const auto failed =
            ::getaddrinfo(address.c_str(), port_text.c_str(), &hints, &addresses.first))
    {
        logging::log_trace(category, "cannot resolve {}: {}", address, ::gai_strerror(failed));
        return;
    }
    const auto* target = addresses.first;
    utils::UniqueFd fd{
        ::socket(target->ai_family, target->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (!fd)
        return;
    // The connection may carry the SSH session that follows: its small packets go out at once.
    const int nodelay = 1;
    if (target->ai_family == AF_INET || target->ai_family == AF_INET6)
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    const bool connected = ::connect(fd.get(), target->ai_addr, target->ai_addrlen) == 0;
    if (!connected && errno != EINPROGRESS)
    {
        answered = true;
        return; // refused at once: nothing listens yet
    }

    connection = Connection{std::move(fd), now, connection_patience, connected};
}

bool SSHBannerProbe::serve(Connection& connection, short events, bool& done)
{
    if (!connection.connected)
    {
        if (!(events & (POLLOUT | POLLERR | POLLHUP)))
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(connection.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error != 0)
        {
            answered = true;
            done = true;
            return false;
        }
        connection.connected = true;
        return false;
    }
    if (!(events & (POLLIN | POLLERR | POLLHUP)))
        return false;

    // Looked at, not taken: the session that follows reads the identification itself.
    char buffer[longest_preamble + 512];
    const auto got = ::recv(connection.fd.get(), buffer, sizeof buffer, MSG_PEEK);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    answered = true;
    if (got <= 0)
    {
        // Closed from the other side: the port forwarder found nothing behind it.
        done = true;
        return false;
    }
    const std::string_view text{buffer, static_cast<std::size_t>(got)};
    std::size_t whole = 0;
    if (const auto at = identification_at(text, whole))
    {
        // The preamble's lines go; the identification stays first for the session.
        return *at == 0 || ::recv(connection.fd.get(), buffer, *at, 0) == static_cast<ssize_t>(*at);
    }
    if (whole > 0)
    {
        // Whole lines that are not the identification are read, so that only the line still
        // coming waits unread.
        if (::recv(connection.fd.get(), buffer, whole, 0) != static_cast<ssize_t>(whole))
        {
            done = true;
            return false;
        }
        connection.skipped += whole;
    }
    connection.unread = text.size() - whole;
    done = connection.skipped + connection.unread > longest_preamble;
    return false;
}

bool SSHBannerProbe::banner_seen(std::chrono::milliseconds wait)
{
    if (ready)
        return true;
    const auto deadline = Clock::now() + wait;
    for (;;)
    {
        const auto now = Clock::now();
        if (connection && now - connection->opened >= connection->patience)
        {
            logging::log_trace(category, "{}:{} sent no line within {} ms", address, port_number,
                               connection->patience.count());
            connection.reset();
            if (!answered)
                unanswered_patience = std::min(timing.unanswered_patience, unanswered_patience * 2);
            if (now - *first_opened >= timing.steady_for)
                patience = std::min(timing.longest_patience, patience * 2);
        }
        // A refusal closes a connection at once: the next one waits for the interval all the same.
        if (!connection && now - last_opened >= timing.interval)
            open_connection(now);

        auto until = std::min(deadline, connection ? connection->opened + connection->patience
                                                   : last_opened + timing.interval);
        // Text that has not grown stays readable: the probe rests instead of looking again at once.
        const bool stalled = connection && connection->stalled;
        if (stalled)
            until = std::min(until, now + unchanged_pause);
        const auto pause = std::max<std::chrono::milliseconds::rep>(
            0, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count());
        pollfd watched{connection && !stalled ? connection->fd.get() : -1,
                       static_cast<short>(connection && connection->connected ? POLLIN : POLLOUT),
                       0};
        const auto polled = ::poll(&watched, 1, static_cast<int>(pause));
        if (polled < 0 && errno != EINTR)
            throw std::system_error{errno, std::generic_category(), "poll"};

        if (connection && (stalled || (polled > 0 && watched.revents != 0)))
        {
            const auto unread_before = connection->unread;
            bool done = false;
            if (serve(*connection, stalled ? POLLIN : watched.revents, done))
            {
                ready = std::move(connection->fd);
                connection.reset();
                return true;
            }
            if (done)
            {
                logging::log_trace(category, "{}:{} closed the connection after {} ms", address,
                                   port_number,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       Clock::now() - connection->opened)
                                       .count());
                connection.reset();
                patience = timing.patience;
            }
            else
                connection->stalled = connection->unread > 0 && connection->unread == unread_before;
        }

        if (Clock::now() >= deadline)
            return false;
    }
}

utils::UniqueFd SSHBannerProbe::take_connection()
{
    return std::move(ready);
}
} // namespace kestrovia
