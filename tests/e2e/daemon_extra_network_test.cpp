// Extra network interfaces of the real daemon's instances. In the default (user) network mode no
// instance can join another network, so a launch that asks for one is refused with the reason and
// the way to get it, and makes nothing. In the bridge mode, inside a network namespace of the
// test's own with a host adapter whose other end is a peer with a DHCP server, the test guest's
// second interface takes an address from that peer and reaches it; a native mount works there
// too, through the share server's address on the zone's bridge.
#include "support/daemon_fixture.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/guest_daemon.h"
#include "support/https_server.h"
#include "support/image_index.h"
#include "support/network_namespace.h"
#include "support/test_guest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto readiness_seconds = "600"; // TCG on a busy machine
constexpr auto refusal = "cannot be connected to other networks in the user network mode";

class DaemonExtraNetwork : public ::testing::Test
{
protected:
    void start_daemon(Environment environment)
    {
        index.emplace(server);
        DaemonFixture::Options options;
        options.environment = std::move(environment);
        daemon.emplace(guest_daemon_options(*index, std::move(options)));
        write_guest_daemon_settings(*daemon, *index);
        daemon->start();
        ASSERT_EQ(client({"version"}).exit_code, 0);
    }

    void TearDown() override
    {
        if (HasFailure() && daemon)
            std::cerr << daemon->log_tail();
    }

    ProgramResult client(const std::vector<std::string>& arguments)
    {
        return daemon->run_client(arguments);
    }

    HttpsServer server;
    std::optional<ImageIndex> index;
    std::optional<DaemonFixture> daemon;
};

// No guest boots: the refusal comes before any image is fetched or anything is made.
TEST_F(DaemonExtraNetwork, theUserModeRefusesExtraNetworksWithTheReasonAndMakesNothing)
{
    start_daemon({{"KESTROVIA_NETWORK_MODE", ""}});
    for (const auto& asked : std::vector<std::vector<std::string>>{
             {"--network", "x"},
             {"--network", "name=eth0,mode=manual"},
             {"--bridged"},
         })
    {
        auto arguments = std::vector<std::string>{"launch", "default", "--name", "n1"};
        arguments.insert(arguments.end(), asked.begin(), asked.end());
        SCOPED_TRACE(arguments.back());
        const auto launched = client(arguments);
        EXPECT_NE(launched.exit_code, 0) << launched.output;
        EXPECT_THAT(launched.error, HasSubstr(refusal));
        EXPECT_THAT(launched.error, HasSubstr("KESTROVIA_NETWORK_MODE=bridge"));
        EXPECT_THAT(launched.error, HasSubstr("root"));
    }
    const auto listed = client({"list", "--format", "csv"});
    EXPECT_EQ(listed.exit_code, 0) << listed.error;
    EXPECT_THAT(listed.output, Not(HasSubstr("n1")));
    for (const auto& entry : fs::recursive_directory_iterator{daemon->storage()})
        EXPECT_NE(entry.path().filename(), "n1") << entry.path();
}

// The test's namespace holds the host adapter "ext0", one end of a pair whose other end is in a
// namespace of its own: the peer, with 192.168.77.1 and a DHCP server.
constexpr auto peer_setup = R"(
mkdir -p /run/netns
mount -t tmpfs -o mode=0755 netns /run/netns
ip netns add peer
ip link add ext0 type veth peer name peer0
ip link set peer0 netns peer
ip -n peer link set lo up
ip -n peer address add 192.168.77.1/24 dev peer0
ip -n peer link set peer0 up
ip link set ext0 up
ip netns exec peer dnsmasq --conf-file=/dev/null --interface=peer0 --bind-interfaces \
    --except-interface=lo --port=0 --leasefile-ro --pid-file=/run/netns/peer-dnsmasq.pid \
    --dhcp-range=192.168.77.50,192.168.77.59,255.255.255.0,1h
)";

// The platform offers only adapters backed by a device, which a veth pair lacks: in the test's own
// view of sysfs, ext0 gets one.
void make_ext0_look_like_an_adapter()
{
    const fs::path device_folder{"/sys/devices/virtual/net/ext0"};
    ASSERT_EQ(::mount("adapter", device_folder.c_str(), "tmpfs", 0, "mode=0755"), 0);
    write_text(device_folder / "type", "1\n");
    fs::create_symlink("../../../pci0000:00/0000:00:1f.6", device_folder / "device");
}

TEST(DaemonBridgeMode, theSecondInterfaceTakesAnAddressFromItsNetworkAndReachesThePeerThere)
{
    if (!inside_network_namespace())
    {
        if (const auto why = missing_guest_boot_tools())
            GTEST_SKIP() << *why;
        if (::geteuid() != 0)
            GTEST_SKIP() << "the bridge mode needs root";
        for (const auto* tool : {"dnsmasq", "smbd", "pdbedit"})
            if (run_command("sh", {"-c", std::string{"command -v "} + tool}).exit_code != 0)
                GTEST_SKIP() << tool << " is not installed (scripts/setup)";
        test_guest_image(); // built (or taken from the cache) where the network is
        rerun_in_network_namespace(peer_setup, true);
        return;
    }

    make_ext0_look_like_an_adapter();
    HttpsServer server;
    ImageIndex index{server};
    DaemonFixture::Options options;
    options.environment = {{"KESTROVIA_NETWORK_MODE", "bridge"}};
    DaemonFixture daemon{guest_daemon_options(index, std::move(options))};
    write_guest_daemon_settings(daemon, index, {"local.privileged-mounts=true"});
    daemon.start();
    const auto dump_log_on_failure = [&]
    {
        if (::testing::Test::HasFailure())
            std::cerr << daemon.log_tail();
    };
    ASSERT_EQ(daemon.run_client({"version"}).exit_code, 0);

    const auto networks = daemon.run_client({"networks", "--format", "csv"});
    EXPECT_THAT(networks.output, HasSubstr("ext0")) << networks.error;

    // The user agrees to the switch over ext0 when asked.
    const auto launched =
        daemon.run_client_on_terminal({"launch", "default", "--name", "b1", "--memory", "1G",
                                       "--network", "ext0", "--timeout", readiness_seconds},
                                      {{"Do you want to continue (yes/no)?", "yes"}});
    ASSERT_EQ(launched.exit_code, 0) << launched.output << launched.error;
    dump_log_on_failure();

    const auto in_guest = [&](const std::string& command) {
        return daemon.run_client({"exec", "b1", "--", "sh", "-c", command});
    };
    // The lease may come a little after the guest is ready: the interface is optional.
    std::string addresses;
    EXPECT_TRUE(eventually(
        [&]
        {
            addresses = in_guest("ip -4 -o address show").output;
            return addresses.find("192.168.77.5") != std::string::npos;
        },
        120s, 1s))
        << addresses;
    const auto ping = in_guest("sudo ping -c 1 -W 10 192.168.77.1");
    EXPECT_EQ(ping.exit_code, 0) << ping.output << ping.error;
    // The first interface stays the guest's way out.
    const auto route = in_guest("ip route show default");
    EXPECT_THAT(route.output.substr(0, route.output.find('\n')), HasSubstr("dev eth0"))
        << route.output;

    // A native mount: the share server also listens on the zone bridge's address, where the guest
    // dials it.
    const auto shared = daemon.folder() / "shared";
    fs::create_directories(shared);
    write_text(shared / "hello.txt", "over the bridge\n");
    const auto mounted = daemon.run_client_on_terminal(
        {"mount", "-t", "native", shared.string(), "b1:/mnt/w"},
        {{"Please enter your user password to allow Windows mounts", "pw"}});
    EXPECT_EQ(mounted.exit_code, 0) << mounted.output << mounted.error;
    EXPECT_EQ(in_guest("cat /mnt/w/hello.txt").output, "over the bridge\n");
    EXPECT_EQ(in_guest("echo back > /mnt/w/back.txt").exit_code, 0);
    EXPECT_EQ(read_text(shared / "back.txt"), "back\n");
    EXPECT_EQ(daemon.run_client({"umount", "b1:/mnt/w"}).exit_code, 0);

    EXPECT_EQ(daemon.run_client({"stop", "b1"}).exit_code, 0);
    dump_log_on_failure();
}
} // namespace
} // namespace kestrovia::test
