// Extra network interfaces of the real daemon's instances. In the default (user) network mode no
// instance can join another network, so a launch that asks for one is refused with the reason and
// the way to get it, and makes nothing. In the bridge mode, inside a network namespace of the
// test's own with a host adapter whose other end is a peer with a DHCP server, the test guest's
// second interface takes an address from that peer and reaches it; a native mount works there
// too, through the share server's address on the zone's bridge. An instance whose host adapter is
// gone is refused at its start until the adapter is back. A bridging that the daemon's death cuts
// short is wholly in the instance's record and seed, or wholly out.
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

// Outside the test's namespace: skips where the bridge mode cannot run, else runs the test again
// inside a namespace of its own with the peer.
void rerun_with_the_peer()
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
}

// Inside the namespace: a daemon of the bridge mode, whose host offers ext0.
class BridgeModeDaemon
{
public:
    // With the settings' "key=value" lines besides the privileged mounts.
    explicit BridgeModeDaemon(std::vector<std::string> settings = {})
    {
        make_ext0_look_like_an_adapter();
        DaemonFixture::Options options;
        options.environment = {{"KESTROVIA_NETWORK_MODE", "bridge"}};
        daemon.emplace(guest_daemon_options(index, std::move(options)));
        settings.emplace_back("local.privileged-mounts=true");
        write_guest_daemon_settings(*daemon, index, settings);
        daemon->start();
        EXPECT_EQ(daemon->run_client({"version"}).exit_code, 0);
    }
    ~BridgeModeDaemon()
    {
        if (::testing::Test::HasFailure())
            std::cerr << daemon->log_tail();
    }
    BridgeModeDaemon(const BridgeModeDaemon&) = delete;
    BridgeModeDaemon& operator=(const BridgeModeDaemon&) = delete;

    ProgramResult client(const std::vector<std::string>& arguments)
    {
        return daemon->run_client(arguments);
    }

    // The user agrees to the switch over ext0 when asked.
    ProgramResult launch_on_ext0(const std::string& name)
    {
        return daemon->run_client_on_terminal({"launch", "default", "--name", name, "--memory",
                                               "1G", "--network", "ext0", "--timeout",
                                               readiness_seconds},
                                              {{"Do you want to continue (yes/no)?", "yes"}});
    }

    // The user agrees to the switch over ext0 when asked.
    ProgramResult bridge(const std::string& name)
    {
        return daemon->run_client_on_terminal({"set", "local." + name + ".bridged=true"},
                                              {{"Do you want to continue (yes/no)?", "yes"}});
    }

    ProgramResult in_guest(const std::string& name, const std::string& command)
    {
        return client({"exec", name, "--", "sh", "-c", command});
    }

    // Whether the guest's second interface has its address from the peer and reaches the peer
    // there. The lease may come a little after the guest is ready: the interface is optional.
    void expect_the_peer_reached(const std::string& name)
    {
        std::string addresses;
        EXPECT_TRUE(eventually(
            [&]
            {
                addresses = in_guest(name, "ip -4 -o address show").output;
                return addresses.find("192.168.77.5") != std::string::npos;
            },
            120s, 1s))
            << addresses;
        const auto ping = in_guest(name, "sudo ping -c 1 -W 10 192.168.77.1");
        EXPECT_EQ(ping.exit_code, 0) << ping.output << ping.error;
    }

    HttpsServer server;
    ImageIndex index{server};
    std::optional<DaemonFixture> daemon;
};

TEST(DaemonBridgeMode, theSecondInterfaceTakesAnAddressFromItsNetworkAndReachesThePeerThere)
{
    if (!inside_network_namespace())
        return rerun_with_the_peer();
    BridgeModeDaemon bridged;
    auto& daemon = *bridged.daemon;

    const auto networks = bridged.client({"networks", "--format", "csv"});
    EXPECT_THAT(networks.output, HasSubstr("ext0")) << networks.error;

    const auto launched = bridged.launch_on_ext0("b1");
    ASSERT_EQ(launched.exit_code, 0) << launched.output << launched.error;
    bridged.expect_the_peer_reached("b1");
    // The first interface stays the guest's way out.
    const auto route = bridged.in_guest("b1", "ip route show default");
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
    EXPECT_EQ(bridged.in_guest("b1", "cat /mnt/w/hello.txt").output, "over the bridge\n");
    EXPECT_EQ(bridged.in_guest("b1", "echo back > /mnt/w/back.txt").exit_code, 0);
    EXPECT_EQ(read_text(shared / "back.txt"), "back\n");
    EXPECT_EQ(bridged.client({"umount", "b1:/mnt/w"}).exit_code, 0);

    EXPECT_EQ(bridged.client({"stop", "b1"}).exit_code, 0);
}

// The host adapter of a bridged instance is renamed while the instance runs. Its next start is
// refused, naming the network that is gone, and the instance stays as it was; once the adapter
// has its name again, the instance starts and reaches the peer as before.
TEST(DaemonBridgeMode, anInstanceWhoseHostAdapterIsGoneStartsOnlyOnceItIsBack)
{
    if (!inside_network_namespace())
        return rerun_with_the_peer();
    BridgeModeDaemon bridged;
    const auto launched = bridged.launch_on_ext0("b2");
    ASSERT_EQ(launched.exit_code, 0) << launched.output << launched.error;

    ASSERT_EQ(
        run_command("sh", {"-c", "ip link set ext0 down && ip link set ext0 name ext9"}).exit_code,
        0);
    EXPECT_EQ(bridged.client({"stop", "b2"}).exit_code, 0);
    const auto refused = bridged.client({"start", "b2", "--timeout", readiness_seconds});
    EXPECT_NE(refused.exit_code, 0) << refused.output;
    EXPECT_THAT(refused.error, HasSubstr("Could not resolve network `Kestrovia vSwitch (ext0)`"));
    EXPECT_THAT(bridged.client({"info", "b2"}).output, HasSubstr("Stopped"));

    ASSERT_EQ(
        run_command("sh", {"-c", "ip link set ext9 name ext0 && ip link set ext0 up"}).exit_code,
        0);
    const auto started = bridged.client({"start", "b2", "--timeout", readiness_seconds});
    ASSERT_EQ(started.exit_code, 0) << started.output << started.error;
    bridged.expect_the_peer_reached("b2");
    EXPECT_EQ(bridged.client({"stop", "b2"}).exit_code, 0);
}

// The daemon dies while a stopped instance is bridged: once its seed has the interface and before
// its record does, then once its record has it and before the change is over. The next daemon
// goes by the record: the first time the instance is not bridged and its seed is byte for byte the
// one it had, so that its guest boots as before; the second time it is bridged, nothing of the
// change is left beside the seed, and its guest reaches the peer over the new interface.
TEST(DaemonBridgeMode, aBridgingCutShortIsWhollyInTheRecordAndTheSeedOrWhollyOut)
{
    if (!inside_network_namespace())
        return rerun_with_the_peer();
    BridgeModeDaemon bridged{{"local.bridged-network=ext0"}};
    auto& daemon = *bridged.daemon;
    const auto launched = bridged.client(
        {"launch", "default", "--name", "b3", "--memory", "1G", "--timeout", readiness_seconds});
    ASSERT_EQ(launched.exit_code, 0) << launched.output << launched.error;
    ASSERT_EQ(bridged.client({"stop", "b3"}).exit_code, 0);
    const auto folder = daemon.storage() / "data/hcs/vault/instances/b3";
    const auto seed = folder / "bootquill-config.iso";
    const auto seed_before = read_text(seed);
    ASSERT_FALSE(seed_before.empty());
    // The first boot's pin may still wait for its confirmation.
    const auto marker = folder / "ssh_host_key.renew";
    const bool marked_before = fs::exists(marker);

    const auto crash_at = [&](const std::string& point)
    {
        daemon.stop();
        daemon.set_environment("KESTROVIA_FAULT_POINT", point);
        daemon.start();
        const auto killed = bridged.bridge("b3");
        EXPECT_NE(killed.exit_code, 0) << "the daemon did not die at " << point;
        EXPECT_EQ(daemon.wait_for_exit(120s), std::optional<int>{-1})
            << "the daemon did not die at " << point;
        daemon.set_environment("KESTROVIA_FAULT_POINT", "");
        daemon.start();
    };
    const auto nothing_beside_the_seed = [&]
    {
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "bootquill-config.iso.adding")));
        EXPECT_FALSE(
            fs::exists(fs::symlink_status(folder / "bootquill-config.iso.adding.corrupt")));
    };

    crash_at("set.interface-added");
    EXPECT_EQ(bridged.client({"get", "local.b3.bridged"}).output, "false\n");
    EXPECT_TRUE(read_text(seed) == seed_before) << "the seed is not the one of the record";
    EXPECT_EQ(fs::exists(marker), marked_before);
    nothing_beside_the_seed();

    crash_at("set.recorded");
    EXPECT_EQ(bridged.client({"get", "local.b3.bridged"}).output, "true\n");
    EXPECT_FALSE(read_text(seed) == seed_before) << "the seed lacks the recorded interface";
    EXPECT_TRUE(fs::exists(marker));
    nothing_beside_the_seed();
    const auto started = bridged.client({"start", "b3", "--timeout", readiness_seconds});
    ASSERT_EQ(started.exit_code, 0) << started.output << started.error;
    bridged.expect_the_peer_reached("b3");
    EXPECT_EQ(bridged.client({"stop", "b3"}).exit_code, 0);
}
} // namespace
} // namespace kestrovia::test
