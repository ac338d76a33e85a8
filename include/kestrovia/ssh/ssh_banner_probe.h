// Watches one address for an SSH server's identification line. A TCP connection is no sign of a
// server: a forwarded port (QEMU's user network, say) accepts connections before the guest
// listens behind it, and a client that connects then waits for its whole time-out. The probe
// holds one connection at a time, until it brings a line starting "SSH-", is closed by the other
// side, or has waited its patience out. After a refusal or a close the next one follows a short,
// fixed interval later: the guest's network is up with no server listening yet, the server is
// usually a moment away, and such a connection costs the guest no server process. Until the
// other side has answered anything, a silent connection is one that the forwarder could not hand
// on (it drops what it cannot deliver within about a second, and tries again only seconds later),
// while a fresh one reaches the guest at once when it listens: such a connection is replaced
// after a short patience, which may start shorter still and double at each replacement. Once
// something answered, the first patience holds for a while; after
// that, silence more likely means a server too busy to answer, and every connection that reaches
// it costs the guest a server process: a patience that runs out then doubles the next one, so a
// busy guest is given more time instead of more connections (which would keep it busier still).
// A refusal shows the guest answering again and brings the first patience back. The connection
// stays open between calls, so a line that arrives while the caller sleeps is seen at the next
// call.
//
// The line is looked at without being taken: the connection that showed it is kept, unread, for
// the SSH session that follows (take_connection), which spares the guest a second connection and
// its server process.
#pragma once

#include <kestrovia/utils/unique_fd.h>

#include <chrono>
#include <optional>
#include <string>

namespace kestrovia
{
class SSHBannerProbe
{
public:
    struct Timing
    {
        // From one connection to the next, when the last one was refused or closed at once.
        std::chrono::milliseconds interval{100};
        // How long the first connection may wait for its line, and the most any may: an SSH
        // server under heavy load may take several seconds to send it.
        std::chrono::milliseconds patience{2000};
        std::chrono::milliseconds longest_patience{30000};
        // How long from the first connection the first patience holds: about a guest's boot.
        std::chrono::milliseconds steady_for{20000};
        // How long a connection may wait while nothing has answered on the address yet.
        std::chrono::milliseconds unanswered_patience{1000};
        // How long the first such connection may wait: each one that runs out doubles it, up to
        // `unanswered_patience`. Short when the guest is known to be bringing its network up:
        // its address comes a moment later, and only a connection made after it reaches the
        // guest, while a server slow to send its line loses a few connections at most.
        std::chrono::milliseconds first_unanswered_patience{1000};
    };

    // `host` is a numeric address or a name the resolver knows.
    SSHBannerProbe(std::string host, int port);
    SSHBannerProbe(std::string host, int port, Timing timing);
    ~SSHBannerProbe();
    SSHBannerProbe(const SSHBannerProbe&) = delete;
    SSHBannerProbe& operator=(const SSHBannerProbe&) = delete;

    // Watches for at most `wait`; true as soon as a server has sent its line (and at once while
    // the connection that showed it has not been taken).
    bool banner_seen(std::chrono::milliseconds wait);

    // The connection on which the line was seen, with the line and all after it still unread;
    // an empty one when there is none. The probe lets go of it.
    utils::UniqueFd take_connection();

    const std::string& host() const noexcept { return address; }
    int port() const noexcept { return port_number; }

private:
    using Clock = std::chrono::steady_clock;
    struct Connection
    {
        utils::UniqueFd fd;
        Clock::time_point opened;
        std::chrono::milliseconds patience;
        bool connected{false};
        // The lines before the identification, read and dropped; and what waits unread.
        std::size_t skipped{0};
        std::size_t unread{0};
        bool stalled{false};
    };

    void open_connection(Clock::time_point now);
    // True when the connection has shown the line; false with `done` set when it is finished.
    bool serve(Connection& connection, short events, bool& done);

    std::string address;
    int port_number;
    Timing timing;
    std::chrono::milliseconds patience;
    std::chrono::milliseconds unanswered_patience;
    Clock::time_point last_opened{};
    std::optional<Clock::time_point> first_opened;
    std::optional<Connection> connection;
    utils::UniqueFd ready;
    // Whether the other side has answered anything yet: a refusal, a close or data.
    bool answered{false};
};
} // namespace kestrovia
