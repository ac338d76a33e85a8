/*
 * Runs the HCN calls of the wrapper against the Linux network service and checks the codes,
 * addresses, listings and messages that come back. A test makes a network first and endpoints on
 * it afterwards, since an endpoint names its network by GUID and is refused without it. State
 * passes between calls through the registry, which some tests also reach directly: to attach
 * endpoints to a compute system, or to damage one of its files. After refused calls the listing is
 * read again, to show that nothing was recorded.
 */
#include "support/linux_compute_service.h"
#include "support/scoped_env.h"

#include <kestrovia/platform/backends/hcs/api/guid.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/linux/compute/service_codes.h>
#include <kestrovia/platform/linux/computenetwork/network_registry.h>
#include <kestrovia/platform/platform.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace hyperv;
using namespace hyperv::hcn;
using testing::ElementsAre;
using testing::IsEmpty;

// Listings are compared with these as plain strings, so the GUIDs have to come back from the
// service in this same form: lower case and without braces.
constexpr auto zone_network = "a4b9ce5a-0c16-3f7e-8a5e-2b1f0b6c1d01";
constexpr auto other_network = "a4b9ce5a-0c16-3f7e-8a5e-2b1f0b6c1d02";
constexpr auto first_endpoint = "db4bdbf0-dc14-407f-9780-525400123456";
constexpr auto second_endpoint = "db4bdbf0-dc14-407f-9780-525400abcdef";

// A zone network as the HCS backend asks for it.
CreateNetworkParameters zone(const char* guid, const char* name, const char* subnet)
{
    CreateNetworkParameters params;
    params.name = name;
    params.type = HcnNetworkType::Ics();
    params.flags = 2;
    params.guid = guid;
    // No address for the host is asked for here, yet the tests expect guests to start at the
    // second address of the subnet, the first being the host's.
    params.ipams = {HcnIpam{HcnIpamType::Static(), {HcnSubnet{subnet, {}}}}};
    return params;
}

// The network comes last here so that it can have a default, but first in the parameters. All are
// strings, so a swapped pair would still compile. The name is fixed, and a test that needs another
// one fills in the parameters itself.
CreateEndpointParameters endpoint(const char* guid, const char* mac,
                                  const char* network = zone_network)
{
    return {network, guid, mac, "kestrovia-primary"};
}

class LinuxNetworks : public testing::Test
{
protected:
    const HCNWrapper& wrapper() { return HCNWrapper::instance(); }

    // ASSERT macros need a function returning void, so a failed query is only recorded here and
    // the test goes on with whatever the info then holds.
    HcnEndpointInfo query(const char* guid)
    {
        HcnEndpointInfo info;
        EXPECT_EQ(wrapper().query_endpoint(guid, info).code, S_OK);
        return info;
    }

    // GoogleTest builds a new fixture for each test, so each one starts with its own service.
    LinuxNetworkService service;
};

TEST_F(LinuxNetworks, aZoneNetworkIsMadeOnceAndFoundAgain)
{
    ASSERT_EQ(wrapper()
                  .create_network(zone(zone_network, "Kestrovia vNetwork (zone1)", "10.97.1.0/24"))
                  .code,
              S_OK);
    // The same GUID again gets a code of its own, which lets a caller tell "already there" from a
    // failure. The listing below then has to show one entry, not two.
    EXPECT_EQ(wrapper()
                  .create_network(zone(zone_network, "Kestrovia vNetwork (zone1)", "10.97.1.0/24"))
                  .code,
              HCN_E_NETWORK_ALREADY_EXISTS);

    std::vector<std::string> listed;
    ASSERT_EQ(wrapper().enumerate_networks(listed).code, S_OK);
    EXPECT_THAT(listed, ElementsAre(zone_network));

    HcnNetworkInfo info;
    ASSERT_EQ(wrapper().query_network(zone_network, info).code, S_OK);
    EXPECT_EQ(info.name, "Kestrovia vNetwork (zone1)");
    EXPECT_EQ(info.type, "ICS");
    ASSERT_TRUE(info.host_interface_guid);

    // The host side of a user-mode network is found under the alias and the GUID that the
    // backend looks up, and switching forwarding on there touches nothing of the host.
    const auto& netio = NetIOAPI::instance();
    NET_LUID by_alias{}, by_guid{};
    // The alias is the network's name inside "vEthernet (...)", so a network name with parentheses
    // gives nested ones.
    const auto alias = to_utf16("vEthernet (Kestrovia vNetwork (zone1))");
    ASSERT_EQ(netio.ConvertInterfaceAliasToLuid(alias.c_str(), &by_alias), ERROR_SUCCESS);
    const auto guid = guid_from_string(*info.host_interface_guid);
    ASSERT_EQ(netio.ConvertInterfaceGuidToLuid(&guid, &by_guid), ERROR_SUCCESS);
    EXPECT_EQ(by_alias, by_guid);
    MIB_IPINTERFACE_ROW row{};
    // The initialiser prepares the whole row, so the family, LUID and forwarding flag have to be
    // set after it.
    netio.InitializeIpInterfaceEntry(&row);
    row.Family = AF_INET;
    row.InterfaceLuid = by_alias;
    row.ForwardingEnabled = true;
    EXPECT_EQ(netio.SetIpInterfaceEntry(&row), ERROR_SUCCESS);
    const auto unknown = to_utf16("vEthernet (Kestrovia vNetwork (zone9))");
    EXPECT_NE(netio.ConvertInterfaceAliasToLuid(unknown.c_str(), &by_alias), ERROR_SUCCESS);
}

// Each endpoint gets the lowest free address of the zone, and in user mode a loopback address of
// its own, listed first: that is where the daemon reaches the guest's port 22.
TEST_F(LinuxNetworks, endpointsGetTheLowestFreeAddresses)
{
    ASSERT_EQ(wrapper().create_network(zone(zone_network, "zone", "10.97.1.0/24")).code, S_OK);
    ASSERT_EQ(wrapper().create_endpoint(endpoint(first_endpoint, "52-54-00-12-34-56")).code, S_OK);
    // This MAC is given with colons and in lower case, and is expected back as 52-54-00-AB-CD-EF:
    // either notation is accepted and one is reported.
    ASSERT_EQ(wrapper().create_endpoint(endpoint(second_endpoint, "52:54:00:ab:cd:ef")).code, S_OK);

    const auto first = query(first_endpoint);
    const auto second = query(second_endpoint);
    EXPECT_EQ(first.mac_address, "52-54-00-12-34-56");
    EXPECT_EQ(second.mac_address, "52-54-00-AB-CD-EF");
    ASSERT_EQ(first.ip_addresses.size(), 2u);
    ASSERT_EQ(second.ip_addresses.size(), 2u);
    // The range is read from the environment, so the check follows the pool this run was given.
    const auto pool = Subnet{qgetenv("KESTROVIA_LOOPBACK_SUBNET").toStdString()};
    EXPECT_TRUE(pool.contains(IPAddress{first.ip_addresses[0]}));
    EXPECT_TRUE(pool.contains(IPAddress{second.ip_addresses[0]}));
    EXPECT_NE(first.ip_addresses[0], second.ip_addresses[0]);
    EXPECT_EQ(first.ip_addresses[1], "10.97.1.2");
    EXPECT_EQ(second.ip_addresses[1], "10.97.1.3");

    // A freed address is the next one given.
    ASSERT_EQ(wrapper().delete_endpoint(first_endpoint).code, S_OK);
    HcnEndpointInfo gone;
    EXPECT_EQ(wrapper().query_endpoint(first_endpoint, gone).code, HCN_E_ENDPOINT_NOT_FOUND);
    ASSERT_EQ(wrapper().create_endpoint(endpoint(first_endpoint, "52-54-00-12-34-56")).code, S_OK);
    EXPECT_EQ(query(first_endpoint).ip_addresses[1], "10.97.1.2");
}

TEST_F(LinuxNetworks, endpointsAreFoundByNameAndByTheirComputeSystem)
{
    ASSERT_EQ(wrapper().create_network(zone(zone_network, "zone", "10.97.1.0/24")).code, S_OK);
    ASSERT_EQ(wrapper().create_endpoint(endpoint(first_endpoint, "52-54-00-12-34-56")).code, S_OK);
    ASSERT_EQ(wrapper()
                  .create_endpoint({zone_network, second_endpoint, "52-54-00-AB-CD-EF", "other"})
                  .code,
              S_OK);

    std::vector<std::string> found;
    ASSERT_EQ(wrapper().find_endpoints_by_name("kestrovia-primary", found).code, S_OK);
    EXPECT_THAT(found, ElementsAre(first_endpoint));

    const auto vm = "0f6e3c52-8b1e-4a8e-9d4c-7b2a1e3f4d5c";
    // Attaching is done on a registry object of its own, and the wrapper must still see it: the
    // two share the stored state, not an object.
    NetworkRegistry{}.attach({second_endpoint}, std::string{vm});
    std::vector<std::string> attached;
    ASSERT_EQ(wrapper().enumerate_attached_endpoints(vm, attached).code, S_OK);
    EXPECT_THAT(attached, ElementsAre(second_endpoint));
    NetworkRegistry{}.detach_all(vm);
    // Emptied so that the check below speaks for the second call alone.
    attached.clear();
    ASSERT_EQ(wrapper().enumerate_attached_endpoints(vm, attached).code, S_OK);
    EXPECT_THAT(attached, IsEmpty());
}

// What the service refuses comes back with its code and an error record, and changes nothing.
TEST_F(LinuxNetworks, refusesDocumentsItCannotServe)
{
    EXPECT_EQ(wrapper().create_endpoint(endpoint(first_endpoint, "52-54-00-12-34-56")).code,
              HCN_E_NETWORK_NOT_FOUND);
    ASSERT_EQ(wrapper().create_network(zone(zone_network, "zone", "10.97.1.0/30")).code, S_OK);
    ASSERT_EQ(wrapper().create_endpoint(endpoint(first_endpoint, "52-54-00-12-34-56")).code, S_OK);
    // A /30 holds the host and one guest.
    const auto full = wrapper().create_endpoint(endpoint(second_endpoint, "52-54-00-AB-CD-EF"));
    EXPECT_EQ(full.code, HCN_E_ADDR_INVALID_OR_RESERVED);
    EXPECT_THAT(platform::to_narrow(full.message), testing::HasSubstr("no free address"));

    // The subnet is full by now, yet the answer is about the GUID: duplicates are looked for
    // before an address is sought. The repeated MAC below shows the same.
    EXPECT_EQ(wrapper().create_endpoint(endpoint(first_endpoint, "52-54-00-12-34-57")).code,
              HCN_E_ENDPOINT_ALREADY_EXISTS);
    EXPECT_EQ(wrapper().create_endpoint(endpoint(second_endpoint, "52-54-00-12-34-56")).code,
              E_INVALIDARG); // the same MAC twice on one network
    EXPECT_EQ(wrapper().create_endpoint(endpoint(second_endpoint, "52-54-00-12-34")).code,
              E_INVALIDARG);
    // Three refused creations used this GUID, and none may have left a record.
    EXPECT_EQ(wrapper().delete_endpoint(second_endpoint).code, HCN_E_ENDPOINT_NOT_FOUND);

    auto bad_type = zone(other_network, "other", "10.97.2.0/24");
    bad_type.type = HcnNetworkType{"Overlay"};
    EXPECT_EQ(wrapper().create_network(bad_type).code, HCN_E_INVALID_NETWORK_TYPE);
    // An IPv4 prefix ends at 32.
    EXPECT_EQ(wrapper().create_network(zone(other_network, "other", "10.97.2.0/33")).code,
              E_INVALIDARG);
    {
        // The mode counts at the time of the call, so a change in the environment takes effect on
        // the next creation. An unknown mode is refused, not replaced by a default.
        const ScopedEnv mode{"KESTROVIA_NETWORK_MODE", "wireless"};
        EXPECT_EQ(wrapper().create_network(zone(other_network, "other", "10.97.2.0/24")).code,
                  E_INVALIDARG);
    }
    // In the user mode nothing would carry an adapter's traffic to the instances: the network of
    // a host adapter is refused, saying how to get it.
    {
        const ScopedEnv mode{"KESTROVIA_NETWORK_MODE", "user"};
        CreateNetworkParameters adapter;
        adapter.name = "Kestrovia vSwitch (eth0)";
        adapter.type = HcnNetworkType::Transparent();
        adapter.guid = other_network;
        adapter.policies = {HcnNetworkPolicy{HcnNetworkPolicyType::NetAdapterName(),
                                             HcnNetAdapterNameSettings{"eth0"}}};
        const auto refused = wrapper().create_network(adapter);
        EXPECT_EQ(refused.code, HCN_E_INVALID_NETWORK_TYPE);
        EXPECT_THAT(
            platform::to_narrow(refused.message),
            testing::HasSubstr("run kestroviad as root with KESTROVIA_NETWORK_MODE=bridge"));
    }
    // The other network was refused in four ways above, so only the first may be listed.
    std::vector<std::string> listed;
    ASSERT_EQ(wrapper().enumerate_networks(listed).code, S_OK);
    EXPECT_THAT(listed, ElementsAre(zone_network));
}

// The registry outlives the table that wrote it, and one unreadable file costs only itself.
TEST_F(LinuxNetworks, theRegistryPersistsAndSetsAsideWhatItCannotRead)
{
    ASSERT_EQ(wrapper().create_network(zone(zone_network, "zone", "10.97.1.0/24")).code, S_OK);
    ASSERT_EQ(wrapper().create_endpoint(endpoint(first_endpoint, "52-54-00-12-34-56")).code, S_OK);

    // With the API object replaced, the endpoint's address has to come from what was stored.
    Singleton<HCNAPI>::replace<LinuxHCNAPI>();
    EXPECT_EQ(query(first_endpoint).ip_addresses[1], "10.97.1.2");

    const auto endpoints_file = service.root() / "network/endpoints.json";
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // broken text is on disk before the next call reads it.
    std::ofstream{endpoints_file} << "{\"endpoints\": [ not json";
    std::vector<std::string> listed;
    EXPECT_EQ(wrapper().enumerate_networks(listed).code, S_OK);
    EXPECT_THAT(listed, ElementsAre(zone_network));
    EXPECT_TRUE(fs::exists(service.root() / "network/endpoints.json.corrupt"));
    HcnEndpointInfo info;
    // The endpoint's record went aside with its file, so it is reported as not found, not as a
    // read error.
    EXPECT_EQ(wrapper().query_endpoint(first_endpoint, info).code, HCN_E_ENDPOINT_NOT_FOUND);
}

TEST_F(LinuxNetworks, deletingANetworkTakesItsEndpoints)
{
    ASSERT_EQ(wrapper().create_network(zone(zone_network, "zone", "10.97.1.0/24")).code, S_OK);
    ASSERT_EQ(wrapper().create_endpoint(endpoint(first_endpoint, "52-54-00-12-34-56")).code, S_OK);
    ASSERT_EQ(wrapper().delete_network(zone_network).code, S_OK);
    // A second deletion is an error with its own code, so a caller that repeats one must expect
    // it.
    EXPECT_EQ(wrapper().delete_network(zone_network).code, HCN_E_NETWORK_NOT_FOUND);
    HcnEndpointInfo info;
    EXPECT_EQ(wrapper().query_endpoint(first_endpoint, info).code, HCN_E_ENDPOINT_NOT_FOUND);
}
} // namespace
} // namespace kestrovia::test
