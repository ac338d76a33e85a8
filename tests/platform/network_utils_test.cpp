/*
 * Checks how permanent IPv4 neighbour entries are found and removed by MAC address and interface.
 * The first tests feed hand-built tables through a strict mock of NetIOAPI, where rows that nearly
 * match surround the real matches. The later ones use the host's own table and interfaces inside a
 * network namespace: outside it, such a test only hands over its setup commands and returns, and
 * its checks run once it finds itself inside.
 */
#include "mocks/mock_netio_api.h"
#include "support/capturing_logger.h"
#include "support/network_namespace.h"
#include "support/replaced_singleton.h"

#include <kestrovia/platform/network_utils.h>

#include <QString>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <net/if.h>

using namespace kestrovia;
using namespace kestrovia::hyperv;
using platform::find_neighbor_ipv4;
using platform::parse_mac_address;
using platform::remove_neighbor_entries;
using testing::_;
using testing::ElementsAre;
using testing::Return;

namespace
{
constexpr auto category = "windows-network";
// row() takes this interface and the MAC below as defaults, so a row built from an address alone
// matches the queries of the mocked tests.
constexpr NET_LUID luid{7};
constexpr std::array<std::uint8_t, 6> mac{0x52, 0x54, 0x00, 0xAB, 0xCD, 0x01};

// The length is stored apart from the bytes, so an entry can begin with the right six bytes and
// still have another length. The copy into PhysicalAddress is bounded only by the vector, which
// must therefore fit that array.
MIB_IPNET_ROW2 row(const char* address, NL_NEIGHBOR_STATE state = NlnsPermanent,
                   NET_LUID interface = luid,
                   std::vector<std::uint8_t> physical = {mac.begin(), mac.end()})
{
    MIB_IPNET_ROW2 r{};
    r.Address.si_family = AF_INET;
    inet_pton(AF_INET, address, &r.Address.Ipv4.sin_addr);
    r.InterfaceLuid = interface;
    // The index repeats the LUID's value, in line with the namespace tests, which build their
    // LUIDs from if_nametoindex.
    r.InterfaceIndex = static_cast<NET_IFINDEX>(interface.Value);
    std::copy(physical.begin(), physical.end(), r.PhysicalAddress);
    r.PhysicalAddressLength = static_cast<ULONG>(physical.size());
    r.State = state;
    return r;
}

// Starts as a row with the matching MAC, state and interface and then switches the family, so only
// the family check can reject it.
MIB_IPNET_ROW2 ipv6_row()
{
    auto r = row("0.0.0.0");
    r.Address.si_family = AF_INET6;
    inet_pton(AF_INET6, "fd00::9", &r.Address.Ipv6.sin6_addr);
    return r;
}

// Reads the IPv4 member whatever the family says, so it is meant for AF_INET rows only.
std::string address_of(const MIB_IPNET_ROW2& r)
{
    char text[INET_ADDRSTRLEN]{};
    inet_ntop(AF_INET, &r.Address.Ipv4.sin_addr, text, sizeof text);
    return text;
}

// The rows are captured by value because the mock calls the lambda after the caller's vector is
// gone. Each call builds a new table, as the result takes ownership of it. A failing status still
// comes with its rows, which lets a test show that the status alone decides.
auto table_of(std::vector<MIB_IPNET_ROW2> rows, DWORD status = 0)
{
    return [rows, status](ADDRESS_FAMILY family)
    {
        EXPECT_EQ(family, AF_INET);
        auto table = std::make_unique<MIB_IPNET_TABLE2>();
        table->Table = rows;
        table->NumEntries = static_cast<ULONG>(rows.size());
        return IpNetTable{status, std::move(table)};
    };
}

// Rows that look like the instance's entry but are not: another family, state, interface or
// physical-address length.
std::vector<MIB_IPNET_ROW2> near_misses()
{
    // Eight bytes of which the first six equal the instance's MAC: a comparison that ignored the
    // length would accept it.
    auto longer = std::vector<std::uint8_t>{mac.begin(), mac.end()};
    longer.push_back(0x77);
    longer.push_back(0x88);
    // The last row has the right length and differs only in its final byte, 0x02 instead of 0x01.
    return {ipv6_row(),
            row("10.0.0.2", NlnsReachable),
            row("10.0.0.3", NlnsStale),
            row("10.0.0.4", NlnsPermanent, NET_LUID{8}),
            row("10.0.0.5", NlnsPermanent, luid, longer),
            row("10.0.0.6", NlnsPermanent, luid, {0x52, 0x54, 0x00, 0xAB, 0xCD, 0x02})};
}

// The near misses, then an entry of the instance's MAC for each address.
std::vector<MIB_IPNET_ROW2> near_misses_and(const std::vector<const char*>& matching)
{
    // With the near misses in front, a lookup that wrongly accepted one would return its address
    // before reaching a real match.
    auto rows = near_misses();
    for (const auto* address : matching)
        rows.push_back(row(address));
    return rows;
}

using Netio = test::ReplacedSingleton<NetIOAPI, test::MockNetIOAPI, testing::StrictMock>;
} // namespace

TEST(NeighbourTable, ParsesMacAddressesWithColonsOrDashes)
{
    for (const std::string text : {"52-54-00-AB-cd-01", "52:54:00:AB:cd:01", "52:54:00:ab:CD:01"})
        EXPECT_EQ(parse_mac_address(text), mac) << text;

    test::ScopedCapturingLogger logger;
    // The whole text has to match: five bytes, a non-hex digit or a trailing newline are each
    // enough to refuse it. The error quotes the text unchanged.
    for (const std::string text : {"52:54:00:AB:cd", "52:54:00:AB:cd:0g", "52:54:00:AB:cd:01\n",
                                   "52_54_00_AB_cd_01", "", "52:54-00:AB-cd:01x"})
    {
        EXPECT_FALSE(parse_mac_address(text)) << text;
        EXPECT_TRUE(
            logger->contains(logging::Level::error, category, "Invalid MAC address `" + text + "`"))
            << text;
    }
}

TEST(NeighbourTable, FindsTheFirstPermanentIpv4EntryOfTheMacOnTheInterface)
{
    test::ScopedCapturingLogger logger;
    Netio netio;
    EXPECT_CALL(*netio, GetIpNetTable2(_))
        .WillOnce(table_of(near_misses_and({"10.0.0.7", "10.0.0.8"})));

    EXPECT_EQ(find_neighbor_ipv4("52-54-00-AB-cd-01", luid), "10.0.0.7");
    EXPECT_TRUE(logger->contains(logging::Level::debug, category,
                                 "Multiple permanent IPv4 neighbors for `52-54-00-AB-cd-01`, "
                                 "using 10.0.0.7"));
}

TEST(NeighbourTable, FindsNothingAmongNearMissesOrWithoutATable)
{
    test::ScopedCapturingLogger logger;
    Netio netio;
    // The two lookups below use these tables in turn. The first has no match; the second holds a
    // matching row but status 5, so its empty result comes from the status alone.
    EXPECT_CALL(*netio, GetIpNetTable2(_))
        .WillOnce(table_of(near_misses()))
        .WillOnce(table_of({row("10.0.0.7")}, 5));

    EXPECT_EQ(find_neighbor_ipv4("52:54:00:ab:cd:01", luid), std::nullopt);
    EXPECT_EQ(find_neighbor_ipv4("52:54:00:ab:cd:01", luid), std::nullopt);
    EXPECT_TRUE(logger->contains(logging::Level::error, category,
                                 "GetIpNetTable2 failed with error code 5"));
    // A bad MAC address never reaches the table (the strict mock would fail the test).
    EXPECT_EQ(find_neighbor_ipv4("52:54:00:ab:cd", luid), std::nullopt);
    EXPECT_FALSE(remove_neighbor_entries("52:54:00:ab:cd", luid));
}

TEST(NeighbourTable, RemovesEveryMatchingEntryAndReportsFailures)
{
    test::ScopedCapturingLogger logger;
    Netio netio;
    // One read of the table serves all deletions, and the count of three below proves that no near
    // miss is deleted.
    EXPECT_CALL(*netio, GetIpNetTable2(_))
        .WillOnce(table_of(near_misses_and({"10.0.0.7", "10.0.0.8", "10.0.0.9"})));
    std::vector<std::string> deleted;
    EXPECT_CALL(*netio, DeleteIpNetEntry2(_))
        .Times(3)
        .WillRepeatedly(
            [&](const MIB_IPNET_ROW2* r) -> DWORD
            {
                deleted.push_back(address_of(*r));
                if (deleted.size() == 1)
                    return 87;
                return deleted.size() == 2 ? ERROR_NOT_FOUND : 0;
            });

    // A failed deletion makes the result false but does not stop the loop; the remaining entries
    // are still tried.
    EXPECT_FALSE(remove_neighbor_entries("52-54-00-AB-CD-01", luid));
    EXPECT_THAT(deleted, ElementsAre("10.0.0.7", "10.0.0.8", "10.0.0.9"));
    EXPECT_TRUE(logger->contains(logging::Level::error, category,
                                 "DeleteIpNetEntry2 failed for 10.0.0.7 with error code 87"));
    // An entry that is already gone is no failure, so nothing is logged for it.
    EXPECT_FALSE(logger->contains("10.0.0.8 with error code"));
}

TEST(NeighbourTable, RemovalWithoutMatchesOrAfterAGoneEntrySucceeds)
{
    Netio netio;
    // One table for each of the three removals below: no match, one match, and a failed read with
    // status 50.
    EXPECT_CALL(*netio, GetIpNetTable2(_))
        .WillOnce(table_of(near_misses()))
        .WillOnce(table_of({row("10.0.0.7")}))
        .WillOnce(table_of({}, 50));
    // Only the second removal gets as far as deleting, and ERROR_NOT_FOUND still counts as success
    // there.
    EXPECT_CALL(*netio, DeleteIpNetEntry2(_)).WillOnce(Return(ERROR_NOT_FOUND));

    EXPECT_TRUE(remove_neighbor_entries("52:54:00:AB:cd:01", luid));
    EXPECT_TRUE(remove_neighbor_entries("52:54:00:AB:cd:01", luid));
    EXPECT_FALSE(remove_neighbor_entries("52:54:00:AB:cd:01", luid));
}

TEST(NetIOAPI, InterfaceGuidsAreStableAndDistinct)
{
    EXPECT_EQ(interface_guid("br-zone1"), interface_guid("br-zone1"));
    EXPECT_NE(interface_guid("br-zone1"), interface_guid("br-zone2"));
    // The version sits in the top four bits of Data3, hence the shift: 0x5ABC would give 5.
    EXPECT_EQ(interface_guid("eth0").Data3 >> 12, 5); // a name-based (SHA-1) identifier
    EXPECT_EQ(get_optional_feature_install_state(u"Microsoft-Hyper-V"), std::nullopt);
}

// The real table, in a namespace of the test's own: a permanent entry is found by its MAC address
// and removed, while an ordinary entry of the same address stays.
TEST(NetIOAPI, FindsAndRemovesPermanentNeighboursOfTheHost)
{
    if (!test::inside_network_namespace())
        return test::rerun_in_network_namespace(
            "ip link add v0 type veth peer name v1\n"
            "ip link set v0 up\nip link set v1 up\n"
            "ip link set v0 alias 'vEthernet (Kestrovia vNetwork (zone1))'\n"
            "ip addr add 10.97.0.1/24 dev v0\n"
            "ip neigh add 10.97.0.9 lladdr 52:54:00:ab:cd:01 nud permanent dev v0\n"
            "ip neigh add 10.97.0.10 lladdr 52:54:00:ab:cd:01 nud stale dev v0\n"
            "ip neigh add 10.97.0.11 lladdr 52:54:00:ab:cd:02 nud permanent dev v0");

    // if_nametoindex returns 0 for an unknown name, so the assertion below stops the test if the
    // setup did not create v0.
    const NET_LUID v0{if_nametoindex("v0")};
    ASSERT_NE(v0.Value, 0u);
    EXPECT_EQ(find_neighbor_ipv4("52-54-00-AB-cd-01", v0), "10.97.0.9");
    // The other end of the pair has no such entry; the same MAC is not enough without the
    // interface.
    EXPECT_EQ(find_neighbor_ipv4("52-54-00-AB-cd-01", NET_LUID{if_nametoindex("v1")}),
              std::nullopt);

    EXPECT_TRUE(remove_neighbor_entries("52:54:00:ab:cd:01", v0));
    EXPECT_EQ(find_neighbor_ipv4("52:54:00:ab:cd:01", v0), std::nullopt);
    EXPECT_EQ(find_neighbor_ipv4("52:54:00:ab:cd:02", v0), "10.97.0.11");

    // Read directly, without the filter on permanent entries, so that the surviving stale row
    // shows up as well.
    auto all = NetIOAPI::instance().GetIpNetTable2(AF_INET);
    ASSERT_EQ(all.status, 0u);
    std::vector<std::string> left;
    for (const auto& r : all.table->Table)
        left.push_back(address_of(r));
    EXPECT_THAT(left, testing::UnorderedElementsAre("10.97.0.10", "10.97.0.11"));

    // Deleting it again: the entry is gone already.
    auto gone = row("10.97.0.9", NlnsPermanent, v0);
    // This is the status that remove_neighbor_entries accepts as success.
    EXPECT_EQ(NetIOAPI::instance().DeleteIpNetEntry2(&gone), ERROR_NOT_FOUND);
}

TEST(NetIOAPI, FindsInterfacesByAliasNameAndGuidAndSetsForwarding)
{
    if (!test::inside_network_namespace())
        return test::rerun_in_network_namespace(
            "ip link add v0 type veth peer name v1\n"
            "ip link set v0 alias 'vEthernet (Kestrovia vNetwork (zone1))'");

    const auto& netio = NetIOAPI::instance();
    NET_LUID found{0};
    // Kept in a named variable because utf16() points into the string, which must live until the
    // call returns.
    const auto alias = QString{"vEthernet (Kestrovia vNetwork (zone1))"};
    EXPECT_EQ(netio.ConvertInterfaceAliasToLuid(reinterpret_cast<PCWSTR>(alias.utf16()), &found),
              0u);
    EXPECT_EQ(found.Value, if_nametoindex("v0"));
    // v1 was given no alias, so here the plain interface name is what matches.
    EXPECT_EQ(netio.ConvertInterfaceAliasToLuid(u"v1", &found), 0u);
    EXPECT_EQ(found.Value, if_nametoindex("v1"));
    EXPECT_EQ(netio.ConvertInterfaceAliasToLuid(u"vEthernet (nothing)", &found),
              ERROR_INVALID_PARAMETER);

    const auto guid = interface_guid("v1");
    EXPECT_EQ(netio.ConvertInterfaceGuidToLuid(&guid, &found), 0u);
    EXPECT_EQ(found.Value, if_nametoindex("v1"));
    // A GUID made from a name that no interface has is as well formed as the one above, but it
    // finds nothing.
    const auto unknown = interface_guid("nothing");
    EXPECT_EQ(netio.ConvertInterfaceGuidToLuid(&unknown, &found), ERROR_INVALID_PARAMETER);

    // Declared without an initializer, so InitializeIpInterfaceEntry must run first; calling it
    // after the assignments could reset them.
    MIB_IPINTERFACE_ROW interface;
    netio.InitializeIpInterfaceEntry(&interface);
    interface.Family = AF_INET;
    interface.InterfaceLuid = NET_LUID{if_nametoindex("v0")};
    interface.ForwardingEnabled = true;
    EXPECT_EQ(netio.SetIpInterfaceEntry(&interface), 0u);
    // The kernel's own setting is read back instead of trusting the returned status. If the file
    // cannot be read, value stays 0 and the check fails.
    std::ifstream forwarding{"/proc/sys/net/ipv4/conf/v0/forwarding"};
    int value = 0;
    forwarding >> value;
    EXPECT_EQ(value, 1);
}
