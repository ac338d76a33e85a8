// The host side of HCS networking: zone networks, bridges and the list of host networks.
#include "mocks/mock_availability_zone.h"
#include "mocks/mock_hcn_wrapper.h"
#include "mocks/mock_netio_api.h"
#include "mocks/mock_platform.h"
#include "support/capturing_logger.h"
#include "support/replaced_singleton.h"

#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/backends/hcs/hcs_factory_exceptions.h>
#include <kestrovia/platform/backends/hcs/hcs_host_networks.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <list>
#include <set>

namespace kestrovia::test
{
namespace
{
using namespace testing;
using hyperv::E_FAIL;
using hyperv::OperationResult;
using hyperv::hcn::CreateNetworkParameters;

constexpr auto category = "HyperV-Virtual-Machine-Factory";
const OperationResult failure{E_FAIL, u"it failed"};
// Not a failure to the code under test: it means that a network of an earlier run is there and
// gets adopted.
const OperationResult already_exists{hyperv::HCN_E_NETWORK_ALREADY_EXISTS, u"exists"};

// Three fake zones, a network service that records each request reaching its default action, and
// an alias lookup that numbers its answers. Tests steer it through `existing` and host_has, or
// with newer ON_CALL defaults, which gmock prefers over older ones.
class HCSHostNetworks : public Test
{
protected:
    HCSHostNetworks()
    {
        for (const auto& [name, subnet] : std::vector<std::pair<std::string, std::string>>{
                 {"zone1", "10.97.0.0/24"}, {"zone2", "10.97.1.0/24"}, {"zone3", "10.97.2.0/24"}})
        {
            // The containers are lists because ReturnRef below keeps references to their elements,
            // and a list does not move its elements when it grows.
            auto& zone = zones.emplace_back();
            names.push_back(name);
            subnets.emplace_back(subnet);
            ON_CALL(zone, get_name()).WillByDefault(ReturnRef(names.back()));
            ON_CALL(zone, get_subnet()).WillByDefault(ReturnRef(subnets.back()));
        }
        // `existing` is read at the time of the call, so a test can fill it between two runs. The
        // request is recorded before the answer is chosen, so requests answered with
        // already_exists count too.
        ON_CALL(*hcn, create_network)
            .WillByDefault(
                [this](const CreateNetworkParameters& params)
                {
                    requested.push_back(params);
                    return existing.contains(params.name) ? already_exists : OperationResult{};
                });
        // The alias is stored before the count is taken, so the first lookup gives 40 + 1 = 41,
        // the next 42 and 43. A test can tell from the LUID which network a row is for.
        ON_CALL(*netio, ConvertInterfaceAliasToLuid)
            .WillByDefault(
                [this](hyperv::PCWSTR alias, hyperv::NET_LUID* luid)
                {
                    aliases.push_back(platform::to_narrow(hyperv::wide_view(alias)));
                    luid->Value = 40 + aliases.size();
                    return hyperv::DWORD{0};
                });
    }

    std::vector<std::reference_wrapper<const AvailabilityZone>> all_zones() const
    {
        return {zones.begin(), zones.end()};
    }

    // Adapters of the host and networks of the network service: (name, type, adapter).
    void
    host_has(std::vector<std::pair<std::string, std::string>> adapters,
             std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> networks)
    {
        std::map<std::string, HostInterfaceInfo> interfaces;
        for (const auto& [name, type] : adapters)
            interfaces[name] = {name, type, "adapter " + name, {}, false};
        ON_CALL(*platform, get_network_interfaces_info).WillByDefault(Return(interfaces));
        // The GUIDs are made from the names, so `s1` is listed as `guid of s1` and query_network
        // below can find its way back.
        ON_CALL(*hcn, enumerate_networks)
            .WillByDefault(
                [networks](std::vector<std::string>& guids)
                {
                    for (const auto& network : networks)
                        guids.push_back("guid of " + std::get<0>(network));
                    return OperationResult{};
                });
        ON_CALL(*hcn, query_network)
            .WillByDefault(
                [networks](const std::string& guid, hyperv::hcn::HcnNetworkInfo& info)
                {
                    for (const auto& [name, type, adapter] : networks)
                        if (guid == "guid of " + name)
                        {
                            info.name = name;
                            info.type = type;
                            info.network_adapter_name = adapter;
                            return OperationResult{};
                        }
                    return failure;
                });
    }

    static std::vector<std::string> ids(const std::vector<NetworkInterfaceInfo>& networks)
    {
        std::vector<std::string> result;
        for (const auto& network : networks)
            result.push_back(network.id);
        return result;
    }

    ScopedCapturingLogger logger;
    ReplacedSingleton<hyperv::hcn::HCNWrapper, MockHCNWrapper> hcn;
    ReplacedSingleton<hyperv::NetIOAPI, MockNetIOAPI> netio;
    ReplacedSingleton<platform::Platform, MockPlatform> platform;
    std::list<NiceMock<MockAvailabilityZone>> zones;
    std::list<std::string> names;
    std::list<Subnet> subnets;
    std::set<std::string> existing;
    // Requests answered by a test's own override do not end up in here.
    std::vector<CreateNetworkParameters> requested;
    std::vector<std::string> aliases;
};

TEST_F(HCSHostNetworks, eachZoneGetsAnIcsNetworkWithANameBasedGuidAndForwarding)
{
    std::vector<hyperv::MIB_IPINTERFACE_ROW> rows;
    EXPECT_CALL(*netio, SetIpInterfaceEntry)
        .Times(3)
        .WillRepeatedly(
            [&rows](hyperv::MIB_IPINTERFACE_ROW* row)
            {
                rows.push_back(*row);
                return hyperv::DWORD{0};
            });

    const auto networks = hyperv::create_zone_networks(all_zones());

    ASSERT_EQ(requested.size(), 3u);
    for (std::size_t i = 0; i < requested.size(); ++i)
    {
        const auto& params = requested[i];
        const auto zone = "zone" + std::to_string(i + 1);
        EXPECT_EQ(params.name, "Kestrovia vNetwork (" + zone + ")");
        EXPECT_EQ(params.type, hyperv::hcn::HcnNetworkType::Ics());
        EXPECT_EQ(params.flags, 2u);
        // The GUID follows from the name alone, so a later run asks for the same network without
        // having stored anything.
        EXPECT_EQ(params.guid, utils::generate_uuid(params.name));
        ASSERT_EQ(params.ipams.size(), 1u);
        EXPECT_EQ(params.ipams[0].type, hyperv::hcn::HcnIpamType::Static());
        ASSERT_EQ(params.ipams[0].subnets.size(), 1u);
        EXPECT_EQ(params.ipams[0].subnets[0].ip_address_prefix, fmt::format("10.97.{}.0/24", i));
        EXPECT_TRUE(params.policies.empty());
        EXPECT_EQ(networks.at(zone), params.guid);
        EXPECT_EQ(aliases[i], "vEthernet (Kestrovia vNetwork (" + zone + "))");
        EXPECT_EQ(rows[i].Family, AF_INET);
        EXPECT_EQ(rows[i].InterfaceLuid.Value, 41 + i);
        EXPECT_TRUE(rows[i].ForwardingEnabled);
    }
    // The same zone gives the same network on every host and in every run.
    EXPECT_EQ(networks.at("zone1"), "a2d5c1ba-569c-30bb-b80b-abd549c2c9c9")
        << "the name-based UUID of \"Kestrovia vNetwork (zone1)\"";
}

TEST_F(HCSHostNetworks, networksOfAnEarlierRunAreAdoptedAsTheyAre)
{
    // Runs before the expectations are set, because this first run does look up aliases and set
    // forwarding.
    const auto first = hyperv::create_zone_networks(all_zones());
    existing = {"Kestrovia vNetwork (zone1)", "Kestrovia vNetwork (zone2)",
                "Kestrovia vNetwork (zone3)"};
    EXPECT_CALL(*netio, SetIpInterfaceEntry).Times(0);
    EXPECT_CALL(*netio, ConvertInterfaceAliasToLuid).Times(0);

    EXPECT_EQ(hyperv::create_zone_networks(all_zones()), first);
}

TEST_F(HCSHostNetworks, zoneNetworkFailures)
{
    // Only zone2's request meets this override, and it records nothing. The request for zone1 goes
    // to the fixture's action, hence the one recorded request below.
    ON_CALL(*hcn, create_network(Field(&CreateNetworkParameters::name, HasSubstr("zone2"))))
        .WillByDefault(Return(failure));
    EXPECT_THAT([this] { hyperv::create_zone_networks(all_zones()); },
                ThrowsMessage<hyperv::CreateNetworkException>(
                    StartsWith("Could not create network for zone2, status: 0x80004005")));
    // The zone before it keeps its network; the one after is never asked for.
    EXPECT_EQ(requested.size(), 1u);

    // Newer and without a matcher, this replaces the failure for zone2 too, so the run gets as far
    // as the lookup for zone1 and stops there.
    ON_CALL(*hcn, create_network).WillByDefault(Return(OperationResult{}));
    ON_CALL(*netio, ConvertInterfaceAliasToLuid).WillByDefault(Return(hyperv::ERROR_NOT_FOUND));
    EXPECT_THAT([this] { hyperv::create_zone_networks(all_zones()); },
                ThrowsMessage<hyperv::CreateNetworkException>(
                    "Could not get LUID for network Kestrovia vNetwork (zone1)"));

    ON_CALL(*netio, ConvertInterfaceAliasToLuid).WillByDefault(Return(hyperv::DWORD{0}));
    // Forwarding is the one step here whose failure is only logged: all three zones are still in
    // the result, and the message for zone3 shows that the loop went on to the end.
    ON_CALL(*netio, SetIpInterfaceEntry).WillByDefault(Return(hyperv::DWORD{5}));
    EXPECT_EQ(hyperv::create_zone_networks(all_zones()).size(), 3u);
    EXPECT_TRUE(logger->contains(logging::Level::error, category,
                                 "Could not set IP forwarding for Kestrovia vNetwork (zone3)"));
}

TEST_F(HCSHostNetworks, aBridgeIsATransparentNetworkBoundToTheAdapter)
{
    const NetworkInterfaceInfo adapter{"Ethernet 2", "Ethernet", "", {}, true};
    EXPECT_EQ(hyperv::create_bridge(adapter), "Kestrovia vSwitch (Ethernet 2)");
    // The second call sends its request again and is told that the network exists, so two requests
    // are recorded while the caller gets the same name.
    existing = {"Kestrovia vSwitch (Ethernet 2)"};
    EXPECT_EQ(hyperv::create_bridge(adapter), "Kestrovia vSwitch (Ethernet 2)");

    ASSERT_EQ(requested.size(), 2u);
    const auto& params = requested.front();
    EXPECT_EQ(params.type, hyperv::hcn::HcnNetworkType::Transparent());
    EXPECT_EQ(params.flags, 0u);
    EXPECT_EQ(params.guid, utils::generate_uuid("Kestrovia vSwitch (Ethernet 2)"));
    EXPECT_TRUE(params.ipams.empty());
    ASSERT_EQ(params.policies.size(), 1u);
    EXPECT_EQ(params.policies[0].type, hyperv::hcn::HcnNetworkPolicyType::NetAdapterName());
    EXPECT_EQ(std::get<hyperv::hcn::HcnNetAdapterNameSettings>(params.policies[0].settings)
                  .network_adapter_name,
              "Ethernet 2");
}

TEST_F(HCSHostNetworks, aBridgeThatCannotBeCreatedIsANetworkFailureToo)
{
    ON_CALL(*hcn, create_network).WillByDefault(Return(failure));
    // Written out instead of using ThrowsMessage because two facts are checked: a handler for
    // CreateNetworkException catches the failure, and the object is still a CreateBridgeException.
    // Callers that handle network failures thus handle bridges as well.
    try
    {
        hyperv::create_bridge({"Ethernet 2", "Ethernet", "", {}, true});
        FAIL() << "no exception";
    }
    catch (const hyperv::CreateNetworkException& e)
    {
        EXPECT_NE(dynamic_cast<const hyperv::CreateBridgeException*>(&e), nullptr);
        EXPECT_THAT(e.what(), StartsWith("Could not create vSwitch `Kestrovia vSwitch (Ethernet "
                                         "2)`, status: 0x80004005"));
    }
}

TEST_F(HCSHostNetworks, anAdapterThatASwitchBindsNeedsNoAuthorization)
{
    // The loopback adapter is dropped, so two adapters give one entry. No network binds eth0 yet,
    // so it needs authorization.
    host_has({{"eth0", "Ethernet"}, {"lo", "Loopback"}}, {});
    auto listed = hyperv::list_host_networks();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "eth0");
    EXPECT_TRUE(listed[0].needs_authorization);

    // The third field binds the switch to eth0. That name turns up as the switch's link and takes
    // away eth0's need for authorization.
    host_has({{"eth0", "Ethernet"}}, {{"Kestrovia vSwitch (eth0)", "Transparent", "eth0"}});
    listed = hyperv::list_host_networks();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], (NetworkInterfaceInfo{"Kestrovia vSwitch (eth0)",
                                               "switch",
                                               "Hyper-V vSwitch(Transparent)",
                                               {"eth0"},
                                               false}));
    EXPECT_EQ(listed[1].id, "eth0");
    EXPECT_FALSE(listed[1].needs_authorization);
}

TEST_F(HCSHostNetworks, theLongerListComesSecond)
{
    // The two groups are joined whole, the larger one in front: two networks precede one adapter
    // here, and two adapters precede one network in the second case. With one of each, as in the
    // test above, the network comes first.
    host_has({{"eth0", "Ethernet"}},
             {{"Kestrovia vNetwork (zone1)", "ICS", std::nullopt}, {"s2", "NAT", std::nullopt}});
    EXPECT_EQ(ids(hyperv::list_host_networks()),
              (std::vector<std::string>{"Kestrovia vNetwork (zone1)", "s2", "eth0"}));

    host_has({{"eth0", "Ethernet"}, {"eth1", "Ethernet"}}, {{"s1", "NAT", std::nullopt}});
    EXPECT_EQ(ids(hyperv::list_host_networks()), (std::vector<std::string>{"eth0", "eth1", "s1"}));
}

TEST_F(HCSHostNetworks, networksThatCannotBeReadAreLeftOut)
{
    host_has({{"eth0", "Ethernet"}}, {{"s1", "NAT", std::nullopt}});
    // Must follow host_has, which installs a query_network default of its own. The warning names
    // the network by its GUID, as its name could not be read.
    ON_CALL(*hcn, query_network).WillByDefault(Return(failure));
    EXPECT_EQ(ids(hyperv::list_host_networks()), std::vector<std::string>{"eth0"});
    EXPECT_TRUE(logger->contains(logging::Level::warning, category,
                                 "Could not retrieve network information for guid of s1, result: "
                                 "0x80004005"));

    // With no GUIDs to query, the result holds the adapters alone; the failure is logged and not
    // thrown.
    ON_CALL(*hcn, enumerate_networks).WillByDefault(Return(failure));
    EXPECT_EQ(ids(hyperv::list_host_networks()), std::vector<std::string>{"eth0"});
    EXPECT_TRUE(logger->contains(logging::Level::warning, category,
                                 "Network enumeration failed, result: 0x80004005"));
}
} // namespace
} // namespace kestrovia::test
