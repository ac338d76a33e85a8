// What an HCS instance holds in the compute services, found and released by name.
#include "mocks/mock_hcn_wrapper.h"
#include "mocks/mock_hcs_wrapper.h"
#include "mocks/mock_netio_api.h"
#include "support/capturing_logger.h"
#include "support/replaced_singleton.h"

#include <kestrovia/platform/backends/hcs/hcs_resources.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrovia::test
{
namespace
{
using namespace testing;
using hyperv::E_FAIL;
using hyperv::OperationResult;

// The `logger->contains` checks below match the level, this category and the message, so a renamed
// category breaks them all.
constexpr auto category = "HyperV-Virtual-Machine-Resources";
// `E_FAIL` is 0x80004005, the code that the expected log messages below end with.
const OperationResult failure{E_FAIL, u"it failed"};

class HCSResources : public Test
{
protected:
    // With no compute system to open, a release skips termination and goes straight to the
    // endpoints. Tests that need one to exist override this default.
    HCSResources()
    {
        ON_CALL(*hcs, open_compute_system)
            .WillByDefault(Return(OperationResult{hyperv::HCS_E_SYSTEM_NOT_FOUND, u"none"}));
    }

    // Networks the service lists: GUID and name, or a GUID whose query fails.
    void list_networks(std::vector<std::pair<std::string, std::optional<std::string>>> networks)
    {
        ON_CALL(*hcn, enumerate_networks)
            .WillByDefault(
                [networks](std::vector<std::string>& guids)
                {
                    // GUIDs whose query will fail are listed too, so the code under test meets
                    // them during its search.
                    for (const auto& network : networks)
                        guids.push_back(network.first);
                    return OperationResult{};
                });
        ON_CALL(*hcn, query_network)
            .WillByDefault(
                [networks](const std::string& guid, hyperv::hcn::HcnNetworkInfo& info)
                {
                    // Only `info.name` is filled in. A GUID listed without a name, or not listed
                    // at all, falls through to `failure`.
                    for (const auto& [listed, name] : networks)
                        if (listed == guid && name)
                        {
                            info.name = *name;
                            return OperationResult{};
                        }
                    return failure;
                });
    }

    // Makes the lookup by name succeed with these GUIDs. The action is bound to "kestrovia-alpha",
    // the endpoint name derived from instance "alpha", so a release that searched under another
    // name would not get them.
    void name_endpoints(std::vector<std::string> guids)
    {
        ON_CALL(*hcn, find_endpoints_by_name("kestrovia-alpha", _))
            .WillByDefault(DoAll(SetArgReferee<1>(guids), Return(OperationResult{})));
    }

    ScopedCapturingLogger logger;
    ReplacedSingleton<hyperv::hcs::HCSWrapper, MockHCSWrapper> hcs;
    ReplacedSingleton<hyperv::hcn::HCNWrapper, MockHCNWrapper> hcn;
    ReplacedSingleton<hyperv::NetIOAPI, MockNetIOAPI> netio;
};

// The GUID is a fixed prefix followed by the MAC address without its separators: 52:54:00:12:34:56
// ends up as 525400123456. Both colons and dashes are dropped and the case of the letters is kept,
// so the same address written in another case gives a different string. An empty address yields
// the bare prefix and no error.
TEST(HCSResourceNames, endpointIdentityComesFromTheInstanceNameAndTheMacAddress)
{
    EXPECT_EQ(hyperv::endpoint_name_for_instance("alpha"), "kestrovia-alpha");
    const std::vector<std::pair<std::string, std::string>> guids{
        {"52:54:00:12:34:56", "db4bdbf0-dc14-407f-9780-525400123456"},
        {"52-54-00-AB-CD-EF", "db4bdbf0-dc14-407f-9780-525400ABCDEF"},
        {"", "db4bdbf0-dc14-407f-9780-"},
    };
    for (const auto& [mac, guid] : guids)
        EXPECT_EQ(hyperv::endpoint_guid_for_mac(mac), guid) << mac;
}

// The name must match as a whole and in its case: "bridge" finds g3, while "Bridge" on g4 neither
// matches nor makes the name ambiguous. The failing query of g2 comes before g3, which shows that
// the search goes on after it.
TEST_F(HCSResources, anInterfacesNetworkIsTheOneThatCarriesItsName)
{
    list_networks({{"g1", "Kestrovia vNetwork (zone1)"},
                   {"g2", std::nullopt},
                   {"g3", "bridge"},
                   {"g4", "Bridge"}});
    EXPECT_EQ(hyperv::resolve_network_for_interface({"bridge", "52:54:00:00:00:01", false}), "g3");
    // A network that cannot be queried is skipped, with a warning.
    EXPECT_TRUE(
        logger->contains(logging::Level::warning, category, "Could not query network `g2`"));
    EXPECT_FALSE(hyperv::resolve_network_for_interface({"missing", "52:54:00:00:00:01", false}));
}

// No first match is picked when two networks share the name. The error lists the GUIDs of the
// matches in the order of enumeration and leaves out g2, whose name differs.
TEST_F(HCSResources, aNameThatSeveralNetworksCarryResolvesToNothing)
{
    list_networks({{"g1", "bridge"}, {"g2", "other"}, {"g3", "bridge"}});
    EXPECT_FALSE(hyperv::resolve_network_for_interface({"bridge", "52:54:00:00:00:01", false}));
    EXPECT_TRUE(logger->contains(logging::Level::error, category,
                                 "Network name `bridge` is ambiguous, used by: g1, g3"));
}

// A failed enumeration gives the same empty result as an unknown name; only the warning with the
// error code tells the two apart.
TEST_F(HCSResources, networksThatCannotBeListedResolveNothing)
{
    ON_CALL(*hcn, enumerate_networks).WillByDefault(Return(failure));
    EXPECT_FALSE(hyperv::resolve_network_for_interface({"bridge", "52:54:00:00:00:01", false}));
    EXPECT_TRUE(logger->contains(logging::Level::warning, category,
                                 "Could not enumerate networks: 0x80004005"));
}

TEST_F(HCSResources, theHostInterfaceOfANetworkIsFoundByItsGuid)
{
    // One row per way the lookup can end: what the network query reports, what the conversion
    // returns, the LUID expected and the warning expected. An empty `warning` means that the log
    // is not checked.
    struct Case
    {
        std::optional<std::string> host_interface;
        hyperv::DWORD conversion_status;
        std::optional<std::uint64_t> luid;
        std::string warning;
    };
    // In the "not-a-guid" row the conversion is set to succeed with status 0, so the empty result
    // has to come from the GUID being rejected. In the last row the GUID is fine and the
    // conversion itself fails.
    const std::vector<Case> cases{
        {"5a1f3c7e-9b2d-4e6f-8a0c-1d3e5f7a9b0c", 0, 9, ""},
        {std::nullopt, 0, std::nullopt, "Network `net` has no host interface"},
        {"not-a-guid", 0, std::nullopt,
         "Invalid host interface GUID `not-a-guid` for network `net`"},
        {"5a1f3c7e-9b2d-4e6f-8a0c-1d3e5f7a9b0c", 1168, std::nullopt,
         "Could not get LUID for host interface `5a1f3c7e-9b2d-4e6f-8a0c-1d3e5f7a9b0c` of network "
         "`net`, error code 1168"},
    };
    for (const auto& [host_interface, status, luid, warning] : cases)
    {
        SCOPED_TRACE(host_interface.value_or("no host interface"));
        // A later ON_CALL takes precedence over earlier ones, so each round replaces the answers
        // of the round before.
        ON_CALL(*hcn, query_network("net", _))
            .WillByDefault(
                [host_interface](const std::string&, hyperv::hcn::HcnNetworkInfo& info)
                {
                    info.host_interface_guid = host_interface;
                    return OperationResult{};
                });
        // The LUID 9 is written even when the status reports an error. The row with status 1168
        // therefore passes only if the status is checked before the value is used.
        ON_CALL(*netio, ConvertInterfaceGuidToLuid)
            .WillByDefault(DoAll(SetArgPointee<1>(hyperv::NET_LUID{9}), Return(status)));

        const auto found = hyperv::host_interface_luid("net");
        // Reduces the result to its plain number, because the table holds optional integers and
        // not `NET_LUID` values.
        EXPECT_EQ(found ? std::optional{found->Value} : std::nullopt, luid);
        if (!warning.empty())
        {
            EXPECT_TRUE(logger->contains(logging::Level::warning, category, warning));
        }
    }
}

// The query succeeds but fills nothing in, so the network has no host interface. Both functions
// must give up before they read the neighbour table, whose entries they could not tie to an
// interface.
TEST_F(HCSResources, withoutHostInterfaceNoStaleEntryCanBeRemoved)
{
    ON_CALL(*hcn, query_network).WillByDefault(Return(OperationResult{}));
    EXPECT_CALL(*netio, GetIpNetTable2).Times(0);
    EXPECT_FALSE(hyperv::remove_stale_management_ip_entries("net", "52:54:00:12:34:56"));
    EXPECT_FALSE(hyperv::find_management_ip_in_neighbour_table("net", "52:54:00:12:34:56"));
}

// The "not found" answer from the fixture counts as already terminated: it is logged as
// information, the endpoints are still deleted, and the release succeeds.
TEST_F(HCSResources, releasingAnInstanceWithoutComputeSystemStillDeletesItsEndpoints)
{
    name_endpoints({"e1", "e2"});
    EXPECT_CALL(*hcs, terminate_compute_system).Times(0);
    EXPECT_CALL(*hcn, delete_endpoint("e1"));
    EXPECT_CALL(*hcn, delete_endpoint("e2"));

    EXPECT_TRUE(hyperv::release_hcs_resources("alpha"));
    EXPECT_TRUE(logger->contains(logging::Level::info, category,
                                 "Host compute system 'alpha' is already terminated"));
}

TEST_F(HCSResources, aComputeSystemLeftUnderTheNameIsTerminatedFirst)
{
    ON_CALL(*hcs, open_compute_system).WillByDefault(Return(OperationResult{}));
    name_endpoints({"e1"});
    // Expectations made while this object lives must be met in the order they are written, so
    // deleting e1 before the termination fails the test.
    InSequence order;
    EXPECT_CALL(*hcs, terminate_compute_system);
    EXPECT_CALL(*hcn, delete_endpoint("e1"));

    EXPECT_TRUE(hyperv::release_hcs_resources("alpha"));
}

// Each row stops the release at a different step of the compute system: opening it, or terminating
// it once opened. Either one must return false with its own warning.
TEST_F(HCSResources, releaseFailures)
{
    struct Case
    {
        const char* what;
        std::function<void()> arrange;
        std::string warning;
    };
    const std::vector<Case> cases{
        {"open fails",
         [this] { ON_CALL(*hcs, open_compute_system).WillByDefault(Return(failure)); },
         "Could not open host compute system 'alpha': 0x80004005"},
        {"terminate fails",
         [this]
         {
             ON_CALL(*hcs, open_compute_system).WillByDefault(Return(OperationResult{}));
             ON_CALL(*hcs, terminate_compute_system).WillByDefault(Return(failure));
         },
         "Could not terminate host compute system 'alpha': 0x80004005"},
    };
    for (const auto& [what, arrange, warning] : cases)
    {
        SCOPED_TRACE(what);
        arrange();
        // The endpoints are not looked at when the compute system may still use them.
        EXPECT_CALL(*hcn, find_endpoints_by_name).Times(0);
        EXPECT_FALSE(hyperv::release_hcs_resources("alpha"));
        EXPECT_TRUE(logger->contains(logging::Level::warning, category, warning));
        // Checks the `Times(0)` of this round and removes it, so that each row is judged by
        // itself. Defaults set with ON_CALL are kept.
        Mock::VerifyAndClearExpectations(&*hcn);
    }
}

// The failure of e2 does not end the loop, so e3 is still deleted, but the overall result stays
// false. The message has the same form for each endpoint; a failure is logged as a warning and a
// success with code 0x0 at trace level.
TEST_F(HCSResources, everyNamedEndpointIsTriedAndOneThatStaysMakesTheReleaseFail)
{
    name_endpoints({"e1", "e2", "e3"});
    EXPECT_CALL(*hcn, delete_endpoint("e1"));
    EXPECT_CALL(*hcn, delete_endpoint("e2")).WillOnce(Return(failure));
    EXPECT_CALL(*hcn, delete_endpoint("e3"));

    EXPECT_FALSE(hyperv::release_hcs_resources("alpha"));
    EXPECT_TRUE(logger->contains(logging::Level::warning, category,
                                 "Remove named endpoint e2: 0x80004005"));
    EXPECT_TRUE(logger->contains(logging::Level::trace, category, "Remove named endpoint e3: 0x0"));
}

// The compute system counts as terminated here, so the false result comes from the endpoint lookup
// alone. A failed lookup is not taken for an empty list.
TEST_F(HCSResources, endpointsThatCannotBeListedMakeTheReleaseFail)
{
    ON_CALL(*hcn, find_endpoints_by_name).WillByDefault(Return(failure));
    EXPECT_FALSE(hyperv::release_hcs_resources("alpha"));
    EXPECT_TRUE(logger->contains(logging::Level::warning, category,
                                 "Could not enumerate endpoints for 'alpha': 0x80004005"));
}
} // namespace
} // namespace kestrovia::test
