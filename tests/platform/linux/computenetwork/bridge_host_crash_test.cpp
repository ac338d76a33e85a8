// The host devices of the bridge mode when the process that makes them dies in the middle: inside
// a network and process namespace of the test's own, a fork of the test is killed at each host
// tool run of a network's or an endpoint's making, or of their making again before a start, and
// what the next making of the same network or endpoint finds must give one whole device each,
// never one more per crash.
#include "support/eventually.h"
#include "support/linux_compute_service.h"
#include "support/network_namespace.h"
#include "support/scoped_env.h"

#include <kestrovia/platform/backends/hcs/api/hcn/hcn_wrapper.h>
#include <kestrovia/platform/linux/computenetwork/host_interface.h>
#include <kestrovia/platform/linux/computenetwork/network_registry.h>

#include <QProcess>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace hyperv;
using namespace hyperv::hcn;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

constexpr auto zone_network = "a4b9ce5a-0c16-3f7e-8a5e-2b1f0b6c1d07";
constexpr auto instance_endpoint = "db4bdbf0-dc14-407f-9780-525400771201";
constexpr auto instance_mac = "52-54-00-77-12-01";

CreateNetworkParameters zone()
{
    CreateNetworkParameters params;
    params.name = "Kestrovia vNetwork (crash)";
    params.type = HcnNetworkType::Ics();
    params.flags = 2;
    params.guid = zone_network;
    params.ipams = {HcnIpam{HcnIpamType::Static(), {HcnSubnet{"10.97.7.0/24", {}}}}};
    return params;
}

CreateEndpointParameters endpoint()
{
    return {zone_network, instance_endpoint, instance_mac, "kestrovia-primary"};
}

std::string shell(const std::string& command)
{
    QProcess process;
    process.start("/bin/sh", {"-c", QString::fromStdString(command)});
    EXPECT_TRUE(process.waitForFinished(30000)) << command;
    return process.readAllStandardOutput().toStdString();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size())
    {
        const auto end = text.find('\n', start);
        const auto line = text.substr(start, end - start);
        if (!line.empty())
            result.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return result;
}

// The names of the links of a kind ("bridge", "tun") in the namespace.
std::vector<std::string> links_of_type(const std::string& type)
{
    return lines(
        shell("ip -o link show type " + type + " | cut -d: -f2 | cut -d@ -f1 | tr -d ' '"));
}

// The interfaces on which the host holds an address.
std::vector<std::string> holders_of(const std::string& address)
{
    return lines(shell("ip -o -4 address show to " + address + " | awk '{print $2}'"));
}

// The killed process's host tool finishes on its own and is handed to this process, the
// namespace's first: once it has ended, the host is as the crash left it.
void await_orphaned_tools()
{
    EXPECT_TRUE(eventually(
        []
        {
            while (::waitpid(-1, nullptr, WNOHANG) > 0)
            {
            }
            return shell("pgrep -x ip").empty();
        },
        10s, 50ms));
}

class BridgeHostCrash : public testing::TestWithParam<const char*>
{
protected:
    const HCNWrapper& wrapper() { return HCNWrapper::instance(); }

    // The network, made in a fork of this process: host tools run from a thread that a fork
    // does not take along, so only a process that has run none yet can fork a child that runs
    // them.
    void make_network_in_a_fork()
    {
        EXPECT_EXIT(std::exit(wrapper().create_network(zone()).code == S_OK ? 0 : 1),
                    testing::ExitedWithCode(0), "");
    }

    // Makes it in a fork of this process that dies at the point.
    template <typename Making>
    void crash_while(Making making)
    {
        EXPECT_EXIT(
            {
                ::setenv("KESTROVIA_FAULT_POINT", GetParam(), 1);
                making();
                std::exit(0);
            },
            testing::KilledBySignal(SIGKILL), "");
        await_orphaned_tools();
    }

    ScopedEnv mode{"KESTROVIA_NETWORK_MODE", "bridge"};
    LinuxNetworkService service;
};

// Outside the test's namespace, runs the test again inside one.
void rerun_inside()
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the bridge mode needs root";
    if (shell("command -v dnsmasq").empty())
        GTEST_SKIP() << "dnsmasq is not installed (scripts/setup)";
    rerun_in_network_namespace("", true);
}

// Each host tool run in the making of a network: the bridge, its alias, address and link, and
// the DHCP server.
const std::vector<const char*> network_moments{"ip-link.running#1", "ip-link.running#2",
                                               "ip-address.running", "ip-link.running#3",
                                               "dnsmasq---conf-file=/dev/null.running"};

class NetworkMakingCrash : public BridgeHostCrash
{
};

TEST_P(NetworkMakingCrash, theNextMakingLeavesOneBridgeWithTheGatewayAddress)
{
    if (!inside_network_namespace())
        return rerun_inside();
    crash_while([this] { wrapper().create_network(zone()); });

    ASSERT_EQ(wrapper().create_network(zone()).code, S_OK);
    EXPECT_THAT(links_of_type("bridge"), SizeIs(1));
    EXPECT_THAT(holders_of("10.97.7.1"), ElementsAre(links_of_type("bridge").at(0)));

    ASSERT_EQ(wrapper().delete_network(zone_network).code, S_OK);
    EXPECT_THAT(links_of_type("bridge"), IsEmpty());
    EXPECT_THAT(holders_of("10.97.7.1"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(EachHostToolRun, NetworkMakingCrash, testing::ValuesIn(network_moments));

// Each host tool run in the making of an endpoint: the tap, its master and link, the neighbour
// entry and the DHCP server's restart with the new lease.
const std::vector<const char*> endpoint_moments{"ip-tuntap.running", "ip-link.running#1",
                                                "ip-link.running#2", "ip-neighbour.running",
                                                "dnsmasq---conf-file=/dev/null.running"};

class EndpointMakingCrash : public BridgeHostCrash
{
};

// As the backend starts an instance again: it deletes the endpoint of the instance's GUID and
// makes it anew.
TEST_P(EndpointMakingCrash, theNextStartLeavesOneTapOnTheBridge)
{
    if (!inside_network_namespace())
        return rerun_inside();
    make_network_in_a_fork();
    crash_while([this] { wrapper().create_endpoint(endpoint()); });
    const auto bridge = links_of_type("bridge");
    ASSERT_THAT(bridge, SizeIs(1));

    for (int start = 0; start < 3; ++start)
    {
        wrapper().delete_endpoint(instance_endpoint);
        ASSERT_EQ(wrapper().create_endpoint(endpoint()).code, S_OK);
        const auto taps = links_of_type("tun");
        ASSERT_THAT(taps, SizeIs(1));
        EXPECT_THAT(shell("ip -o link show dev " + taps[0]),
                    testing::HasSubstr("master " + bridge[0]));
    }

    ASSERT_EQ(wrapper().delete_endpoint(instance_endpoint).code, S_OK);
    EXPECT_THAT(links_of_type("tun"), IsEmpty());
    ASSERT_EQ(wrapper().delete_network(zone_network).code, S_OK);
}

INSTANTIATE_TEST_SUITE_P(EachHostToolRun, EndpointMakingCrash, testing::ValuesIn(endpoint_moments));

// An endpoint whose making was cut short may never be made again (its instance is gone); the
// tap it left goes when the daemon next starts, as does a tap of that naming that a lost record
// left. A tap of the same naming on another registry's bridge, and any other tap, stay, as does
// the tap of an endpoint the registry has.
TEST_P(EndpointMakingCrash, theTapOfAnEndpointNeverMadeAgainGoesAtTheNextStart)
{
    if (!inside_network_namespace())
        return rerun_inside();
    make_network_in_a_fork();
    crash_while([this] { wrapper().create_endpoint(endpoint()); });
    ASSERT_EQ(wrapper()
                  .create_endpoint({zone_network, "db4bdbf0-dc14-407f-9780-525400771202",
                                    "52-54-00-77-12-02", "kestrovia-other"})
                  .code,
              S_OK);
    const auto state = NetworkRegistry{}.read();
    const auto* kept = state.endpoint("db4bdbf0-dc14-407f-9780-525400771202");
    ASSERT_TRUE(kept && kept->tap);
    shell("ip link add foreign0 type bridge; ip tuntap add dev kvt0000000a mode tap; "
          "ip tuntap add dev kvt0000000b mode tap; ip link set kvt0000000b master foreign0; "
          "ip tuntap add dev tap7 mode tap; ip link add kvt0000000c type veth peer name kvp0");

    remove_stray_taps();
    EXPECT_THAT(links_of_type("tun"),
                testing::UnorderedElementsAre(*kept->tap, "kvt0000000b", "tap7"));
    EXPECT_THAT(links_of_type("veth"), testing::UnorderedElementsAre("kvt0000000c", "kvp0"));
    ASSERT_EQ(wrapper().delete_network(zone_network).code, S_OK);
}

void prepare_instance_endpoint()
{
    const auto state = NetworkRegistry{}.read();
    const auto* endpoint = state.endpoint(instance_endpoint);
    ASSERT_NE(endpoint, nullptr);
    prepare_host_side(*state.network(zone_network), *endpoint);
}

// Each host tool run in the making again of what the host lost (here after its restart) before
// an instance starts: the bridge, its alias, address and link, the tap, its master and link.
const std::vector<const char*> repair_moments{
    "ip-link.running#1", "ip-link.running#2", "ip-address.running", "ip-link.running#3",
    "ip-tuntap.running", "ip-link.running#4", "ip-link.running#5"};

class RepairCrash : public BridgeHostCrash
{
};

TEST_P(RepairCrash, theNextStartFindsTheBridgeWholeAndTheTapOnIt)
{
    if (!inside_network_namespace())
        return rerun_inside();
    EXPECT_EXIT(
        {
            const bool made = wrapper().create_network(zone()).code == S_OK &&
                              wrapper().create_endpoint(endpoint()).code == S_OK;
            std::exit(made ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    const auto bridge = links_of_type("bridge");
    ASSERT_THAT(bridge, SizeIs(1));
    const auto tap = links_of_type("tun");
    ASSERT_THAT(tap, SizeIs(1));
    shell("ip link delete " + bridge[0] + "; ip link delete " + tap[0]);
    crash_while([] { prepare_instance_endpoint(); });

    prepare_instance_endpoint();
    EXPECT_THAT(links_of_type("bridge"), ElementsAre(bridge[0]));
    EXPECT_THAT(holders_of("10.97.7.1"), ElementsAre(bridge[0]));
    const auto shown = shell("ip -o link show dev " + bridge[0]);
    // Up, though without carrier while no emulator holds the tap.
    EXPECT_THAT(shown, testing::ContainsRegex("[<,]UP[,>]")) << shown;
    EXPECT_THAT(shown, testing::HasSubstr("alias vEthernet (Kestrovia vNetwork (crash))"));
    EXPECT_THAT(links_of_type("tun"), ElementsAre(tap[0]));
    EXPECT_THAT(shell("ip -o link show dev " + tap[0]), testing::HasSubstr("master " + bridge[0]));
}

INSTANTIATE_TEST_SUITE_P(EachHostToolRun, RepairCrash, testing::ValuesIn(repair_moments));
} // namespace
} // namespace kestrovia::test
