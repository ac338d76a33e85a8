#include <kestrovia/logging/log.h>
#include <kestrovia/ssh/ssh_banner_probe.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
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

struct AddressList
{
    addrinfo* first{nullptr};
    ~AddressList()
    {
        if (first)
            ::freeaddrinfo(first);
    }
};

// A line of the received text that starts with the identification.
bool holds_identification(const std::string& received)
{
    for (std::size_t line = 0; line < received.size();)
    {
        if (received.compare(line, identification.size(), identification) == 0)
            return true;
        const auto end = received.find('\n', line);
        if (end == std::string::npos)
            return false;
        line = end + 1;
    }
    return false;
}
} // namespace

SSHBannerProbe::SSHBannerProbe(std::string host, int port)
    : SSHBannerProbe{std::move(host), port, {}}
{
}

SSHBannerProbe::SSHBannerProbe(std::string host, int port, Timing timing)
    : address{std::move(host)},
      port_number{port}, timing{timing}, interval{timing.first_interval}, patience{timing.patience}
{
}

SSHBannerProbe::~SSHBannerProbe() = default;

void SSHBannerProbe::open_connection(Clock::time_point now)
{
    last_opened = now;
    if (!first_opened)
        first_opened = now;
    interval = std::min(timing.longest_interval, interval + interval / 2);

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
    const bool connected = ::connect(fd.get(), target->ai_addr, target->ai_addrlen) == 0;
    if (!connected && errno != EINPROGRESS)
        return; // refused at once: nothing listens yet

    connection = Connection{std::move(fd), now, connected, {}};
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
            done = true;
            return false;
        }
        connection.connected = true;
        return false;
    }
    if (!(events & (POLLIN | POLLERR | POLLHUP)))
        return false;

    char buffer[512];
    const auto got = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    if (got <= 0)
    {
        // Closed from the other side: the port forwarder found nothing behind it.
        done = true;
        return false;
    }
    connection.received.append(buffer, static_cast<std::size_t>(got));
    if (holds_identification(connection.received))
        return true;
    done = connection.received.size() > longest_preamble;
    return false;
}

bool SSHBannerProbe::banner_seen(std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    for (;;)
    {
        const auto now = Clock::now();
        if (connection && now - connection->opened >= patience)
        {
            logging::log_trace(category, "{}:{} sent no line within {} ms", address, port_number,
                               patience.count());
            connection.reset();
            if (now - *first_opened >= timing.steady_for)
                patience = std::min(timing.longest_patience, patience * 2);
        }
        // A refusal closes a connection at once: the next one waits for the interval all the same.
        if (!connection && now - last_opened >= interval)
            open_connection(now);

        const auto until =
            std::min(deadline, connection ? connection->opened + patience : last_opened + interval);
        const auto pause = std::max<std::chrono::milliseconds::rep>(
            0, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count());
        pollfd watched{connection ? connection->fd.get() : -1,
                       static_cast<short>(connection && connection->connected ? POLLIN : POLLOUT),
                       0};
        const auto ready = ::poll(&watched, 1, static_cast<int>(pause));
        if (ready < 0 && errno != EINTR)
            throw std::system_error{errno, std::generic_category(), "poll"};

        if (ready > 0 && connection && watched.revents != 0)
        {
            bool done = false;
            if (serve(*connection, watched.revents, done))
            {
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
        }

        if (Clock::now() >= deadline)
            return false;
    }
}
} // namespace kestrovia
