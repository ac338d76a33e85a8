// The banner probe against a listener on 127.0.0.1 that plays a server, a port forwarder with
// nothing behind it, or a forwarder that holds connections open in silence.
#include <kestrovia/ssh/ssh_banner_probe.h>
#include <kestrovia/utils/unique_fd.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace kestrovia::test
{
namespace
{
using Clock = std::chrono::steady_clock;

// What the listener does with a connection it accepts.
enum class Answer
{
    silent,      // keeps it open and says nothing
    close,       // closes it at once, as a forwarder whose guest port is shut
    send_banner, // sends `text` and keeps it open
};

class Listener
{
public:
    Listener()
    {
        listening.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!listening ||
            ::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening.get(), 16) != 0 ||
            ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error{"cannot listen on 127.0.0.1"};
        port_number = ntohs(address.sin_port);
        worker = std::thread{[this] { serve(); }};
    }

    ~Listener()
    {
        stopping = true;
        worker.join();
    }

    int port() const { return port_number; }
    int accepted() const { return accepted_count; }

    // The answer to connections accepted from now on.
    void answer(Answer next, std::string banner = {})
    {
        std::lock_guard lock{mutex};
        current = next;
        text = std::move(banner);
    }

    // Sends `banner` on every connection held open so far.
    void send_to_held(const std::string& banner)
    {
        std::lock_guard lock{mutex};
        for (const auto& fd : held)
            (void)::send(fd.get(), banner.data(), banner.size(), MSG_NOSIGNAL);
    }

private:
    void serve()
    {
        while (!stopping)
        {
            pollfd watched{listening.get(), POLLIN, 0};
            if (::poll(&watched, 1, 20) <= 0)
                continue;
            utils::UniqueFd fd{::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC)};
            if (!fd)
                continue;
            ++accepted_count;
            std::lock_guard lock{mutex};
            if (current == Answer::close)
                continue;
            if (current == Answer::send_banner)
                (void)::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
            held.push_back(std::move(fd));
        }
    }

    utils::UniqueFd listening;
    int port_number{0};
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted_count{0};
    std::mutex mutex;
    Answer current{Answer::silent};
    std::string text;
    std::vector<utils::UniqueFd> held;
    std::thread worker;
};

// A port on which nothing listens: taken from a listener that is gone.
int closed_port()
{
    Listener gone;
    return gone.port();
}

TEST(SSHBannerProbe, sees_only_a_line_that_starts_the_identification)
{
    struct Case
    {
        const char* what;
        Answer answer;
        std::string text;
        bool seen;
    };
    const std::vector<Case> cases{
        {"a silent forwarder", Answer::silent, "", false},
        {"a forwarder with nothing behind it", Answer::close, "", false},
        {"a server", Answer::send_banner, "SSH-2.0-TestServer_1.0\r\n", true},
        {"a server that says something first", Answer::send_banner,
         "Welcome\r\nno SSH- here\r\nSSH-2.0-TestServer_1.0\r\n", true},
        {"a line split before its end", Answer::send_banner, "SSH-2.", true},
        {"no server at all", Answer::send_banner, std::string(9000, 'x') + "\nSSH-2.0-late\r\n",
         false},
        {"a line that only holds the identification further on", Answer::send_banner,
         "not SSH-2.0-x\r\n", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Listener listener;
        listener.answer(c.answer, c.text);
        SSHBannerProbe probe{"127.0.0.1", listener.port()};

        const auto started = Clock::now();
        EXPECT_EQ(probe.banner_seen(c.seen ? 10s : 400ms), c.seen);
        // Neither a silent connection nor a closed one holds the probe past what it was given.
        EXPECT_LT(Clock::now() - started, 5s);
        EXPECT_GE(listener.accepted(), 1);
    }
}

TEST(SSHBannerProbe, hands_over_the_connection_with_the_identification_unread)
{
    Listener listener;
    listener.answer(Answer::send_banner, "Welcome\r\nSSH-2.0-TestServer_1.0\r\nmore");
    SSHBannerProbe probe{"127.0.0.1", listener.port()};
    ASSERT_TRUE(probe.banner_seen(10s));
    // Until it is taken, the probe has seen the server and opens nothing more.
    EXPECT_TRUE(probe.banner_seen(0ms));
    EXPECT_EQ(listener.accepted(), 1);

    auto connection = probe.take_connection();
    ASSERT_TRUE(connection);
    std::string unread;
    char buffer[256];
    const std::string expected = "SSH-2.0-TestServer_1.0\r\nmore";
    while (unread.size() < expected.size())
    {
        pollfd watched{connection.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&watched, 1, 5000), 1);
        const auto got = ::recv(connection.get(), buffer, sizeof buffer, 0);
        ASSERT_GT(got, 0);
        unread.append(buffer, static_cast<std::size_t>(got));
    }
    // The preamble went; the session that takes the connection reads the identification itself.
    EXPECT_EQ(unread, expected);

    EXPECT_FALSE(probe.take_connection());
    ASSERT_TRUE(probe.banner_seen(10s));
    EXPECT_EQ(listener.accepted(), 2);
}

TEST(SSHBannerProbe, replaces_silent_connections_quickly_until_anything_answers)
{
    // Before anything answers, a silent connection most likely never reached the other side (a
    // forwarder that holds it for a guest whose network is not up yet): a fresh one is made after
    // the short patience. Once the guest has answered, silence means a server still starting.
    Listener listener;
    SSHBannerProbe probe{"127.0.0.1",
                         listener.port(),
                         {.interval = 50ms,
                          .patience = 5000ms,
                          .longest_patience = 30000ms,
                          .steady_for = 60000ms,
                          .unanswered_patience = 200ms}};
    EXPECT_FALSE(probe.banner_seen(1000ms));
    const auto unanswered = listener.accepted();
    EXPECT_GE(unanswered, 3);
    EXPECT_LE(unanswered, 6);

    listener.answer(Answer::close);
    EXPECT_FALSE(probe.banner_seen(300ms));
    listener.answer(Answer::silent);
    const auto answered = listener.accepted();
    EXPECT_FALSE(probe.banner_seen(1500ms));
    EXPECT_LE(listener.accepted() - answered, 2);

    // The connection held then is still the one that shows the server.
    listener.send_to_held("SSH-2.0-TestServer_1.0\r\n");
    EXPECT_TRUE(probe.banner_seen(10s));
}

TEST(SSHBannerProbe, a_short_first_patience_for_silent_connections_doubles_up_to_the_usual)
{
    // Once the guest is known to be bringing its network up, the first silent connections are
    // replaced sooner, yet a server slow to send its line loses only a few: 100, 200, 400 ms,
    // then 400 ms each.
    Listener listener;
    SSHBannerProbe probe{"127.0.0.1",
                         listener.port(),
                         {.interval = 20ms,
                          .patience = 5000ms,
                          .longest_patience = 30000ms,
                          .steady_for = 60000ms,
                          .unanswered_patience = 400ms,
                          .first_unanswered_patience = 100ms}};
    EXPECT_FALSE(probe.banner_seen(1000ms));
    // Opened at about 0, 0.1, 0.3 and 0.7 s; one that kept its first patience would have made
    // ten, one that began with the usual one three.
    const auto silent = listener.accepted();
    EXPECT_GE(silent, 4);
    EXPECT_LE(silent, 6);

    listener.send_to_held("SSH-2.0-TestServer_1.0\r\n");
    EXPECT_TRUE(probe.banner_seen(10s));
}

TEST(SSHBannerProbe, nothing_listening_is_no_server_and_no_error)
{
    SSHBannerProbe probe{"127.0.0.1", closed_port()};
    EXPECT_FALSE(probe.banner_seen(300ms));
    EXPECT_FALSE(probe.banner_seen(0ms));
}

TEST(SSHBannerProbe, an_unknown_host_is_no_server)
{
    SSHBannerProbe probe{"no-such-host.invalid", 22};
    EXPECT_FALSE(probe.banner_seen(200ms));
}

TEST(SSHBannerProbe, a_line_sent_while_the_caller_waited_elsewhere_is_seen_at_the_next_call)
{
    Listener listener;
    SSHBannerProbe probe{"127.0.0.1", listener.port()};
    EXPECT_FALSE(probe.banner_seen(300ms));
    ASSERT_GE(listener.accepted(), 1);

    // The server behind a held connection starts after the probe has given up for now; no new
    // connection is needed to see it.
    listener.answer(Answer::close);
    listener.send_to_held("SSH-2.0-TestServer_1.0\r\n");
    EXPECT_TRUE(probe.banner_seen(10s));
}

TEST(SSHBannerProbe, a_forwarder_that_closes_is_tried_again_at_the_interval_until_it_answers)
{
    // A forwarder that closes at once has the guest's network behind it and no server yet: the
    // server is a moment away, and the probe keeps to its interval instead of backing off.
    Listener listener;
    listener.answer(Answer::close);
    SSHBannerProbe probe{"127.0.0.1", listener.port(), {100ms, 5000ms, 30000ms, 0ms}};
    EXPECT_FALSE(probe.banner_seen(1000ms));
    // About ten; an interval that grew by half with each connection would have made five.
    const auto tries = listener.accepted();
    EXPECT_GE(tries, 7);
    EXPECT_LE(tries, 11);

    EXPECT_FALSE(probe.banner_seen(1000ms));
    EXPECT_GE(listener.accepted() - tries, 7);

    listener.answer(Answer::send_banner, "SSH-2.0-TestServer_1.0\r\n");
    const auto started = Clock::now();
    EXPECT_TRUE(probe.banner_seen(10s));
    EXPECT_LT(Clock::now() - started, 3s);
}
TEST(SSHBannerProbe, a_server_slow_to_answer_gets_more_time_rather_than_more_connections)
{
    // Every connection that reaches a guest's server starts a process there: piling them up on a
    // guest too busy to answer would keep it from ever answering.
    Listener listener;
    listener.answer(Answer::silent);
    SSHBannerProbe probe{"127.0.0.1", listener.port(), {50ms, 300ms, 30000ms, 1000ms}};
    // While the guest may still be booting, a silent connection is replaced by a fresh one after
    // the first patience: about 0.3, 0.6, 0.9 s.
    EXPECT_FALSE(probe.banner_seen(1000ms));
    const auto booting = listener.accepted();
    EXPECT_GE(booting, 2);
    EXPECT_LE(booting, 5);
    // After that, one at a time, each waiting twice as long as the one before: 0.6, 1.2, 2.4 s.
    EXPECT_FALSE(probe.banner_seen(2500ms));
    EXPECT_GE(listener.accepted() - booting, 1);
    EXPECT_LE(listener.accepted() - booting, 3);

    // A refusal shows the guest answering: the next silent connection starts from the first
    // patience again.
    listener.answer(Answer::close);
    EXPECT_FALSE(probe.banner_seen(1500ms));
    listener.answer(Answer::send_banner, "SSH-2.0-TestServer_1.0\r\n");
    const auto started = Clock::now();
    EXPECT_TRUE(probe.banner_seen(10s));
    EXPECT_LT(Clock::now() - started, 3s);
}
} // namespace
} // namespace kestrovia::test
