// The real daemon listening at TCP addresses of each form (an IPv4 address, a bracketed IPv6
// address, a host name): the installing user's client reaches it, a new client is refused until
// it authenticates with the passphrase, and a client that trusts another root refuses the daemon.
#include "support/daemon_fixture.h"
#include "support/file_text.h"
#include "support/rpc_test_certificates.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Whether a listening socket can be bound at the loopback address and port (0: any port); the
// port bound, or 0.
int bind_port(int family, int port)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_storage address{};
    socklen_t size = 0;
    if (family == AF_INET)
    {
        auto& in = reinterpret_cast<sockaddr_in&>(address);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof in;
    }
    else
    {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        in6.sin6_addr = in6addr_loopback;
        size = sizeof in6;
    }
    int bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                        : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    ::close(fd);
    return bound;
}

// A port that is free on both loopback addresses, as "localhost" listens on both.
int free_loopback_port()
{
    for (int tries = 0; tries < 100; ++tries)
        if (const int port = bind_port(AF_INET, 0); port && bind_port(AF_INET6, port) == port)
            return port;
    throw std::runtime_error{"no free loopback port"};
}

TEST(DaemonTcpAddress, clientsReachTheDaemonAtEveryFormOfAddress)
{
    constexpr auto passphrase = "tern over the shoals";
    const auto client = client_program().string();
    for (const auto* host : {"127.0.0.1", "[::1]", "localhost"})
    {
        SCOPED_TRACE(host);
        DaemonFixture daemon{
            {.start = false,
             .address = std::string{host} + ":" + std::to_string(free_loopback_port())}};
        const auto installed = daemon.install_client();
        ASSERT_EQ(installed.exit_code, 0) << installed.error;
        daemon.start();

        const auto version = daemon.run_client({"version"});
        ASSERT_EQ(version.exit_code, 0) << version.error << daemon.log();
        EXPECT_THAT(version.output, HasSubstr("kestroviad"));
        const auto set = daemon.run_client({"set", "local.passphrase"},
                                           std::string{passphrase} + "\n" + passphrase + "\n");
        ASSERT_EQ(set.exit_code, 0) << set.error << daemon.log();

        const TempDir other_home;
        const auto other = daemon.other_user_environment(other_home.path());
        const auto refused = run_process({client, "list"}, other);
        EXPECT_EQ(refused.exit_code, 2) << refused.error;
        EXPECT_THAT(refused.error, HasSubstr("The user is not authenticated"));
        const auto authenticated =
            run_process({client, "authenticate"}, other, std::string{passphrase} + "\n");
        EXPECT_EQ(authenticated.exit_code, 0) << authenticated.error << daemon.log();
        const auto listed = run_process({client, "list"}, other);
        EXPECT_EQ(listed.exit_code, 0) << listed.error;

        // A client that trusts another root takes the daemon for a stranger.
        const TempDir elsewhere;
        const TestCertificateAuthority stranger;
        fs::create_directories(elsewhere / "data");
        write_text(elsewhere / "data" / "kestrovia_root_cert.pem", stranger.root_pem());
        const auto distrusted = run_process(
            {client, "list"}, daemon.other_user_environment(other_home.path(), elsewhere.path()));
        EXPECT_EQ(distrusted.exit_code, 3) << distrusted.error;
        EXPECT_THAT(distrusted.error, HasSubstr("cannot connect"));

        EXPECT_EQ(daemon.stop(), 0) << daemon.log();
    }
}
} // namespace
} // namespace kestrovia::test
