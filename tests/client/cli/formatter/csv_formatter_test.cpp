/*
 * Compares whole CSV outputs, built from small replies, to pin down quoting, the optional snapshot
 * column and what replies without entries produce.
 */
#include "reply_builders.h"

#include <kestrovia/client/cli/formatter/csv_formatter.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kv = kestrovia;
namespace test = kestrovia::test;

namespace
{
using CSVFormatter = test::FormatterTest<kv::CSVFormatter>;

// A comma, quote, line feed or carriage return puts a field in quotes, and quotes inside it are
// doubled; other fields, such as plain, stay bare. Line breaks are kept as they are, so one record
// may span several lines of output.
TEST_F(CSVFormatter, QuotesFieldsThatHoldSeparatorsQuotesOrLineBreaks)
{
    kv::ZonesReply zones;
    *zones.add_zones() = test::zone("a,b", true, "say \"hi\"");
    *zones.add_zones() = test::zone("line\nbreak", false, "cr\rhere");
    *zones.add_zones() = test::zone("plain", true, "10.0.0.0/24");
    EXPECT_EQ(formatter.format(zones), "Name,Available,Subnet\n"
                                       "\"a,b\",true,\"say \"\"hi\"\"\"\n"
                                       "\"line\nbreak\",false,\"cr\rhere\"\n"
                                       "plain,true,10.0.0.0/24\n");

    // A field that is always quoted has its quotes doubled too.
    kv::NetworksReply networks;
    *networks.add_interfaces() = test::net("br0", "bridge", "Bridge \"lab\", 2.4 GHz");
    EXPECT_EQ(formatter.format(networks),
              "Name,Type,Description\nbr0,bridge,\"Bridge \"\"lab\"\", 2.4 GHz\"\n");
}

// The column depends on the first entry in the order sent, not in the sorted output. With b
// (counted) sent first, the column appears and a, printed first, gets 0. With a sent first, the
// column is missing although b has a count.
TEST_F(CSVFormatter, FirstEntryAsSentDecidesTheSnapshotColumn)
{
    auto counted = test::instance_item({.name = "b", .snapshots = 0});
    auto uncounted = test::instance_item({.name = "a"});
    const auto header = std::string{"Name,State,Zone,Zone available,Ipv4,Release,Image hash,"
                                    "Image release,Load,Disk usage,Disk total,Memory usage,"
                                    "Memory total,Mounts,AllIPv4,CPU(s)"};

    EXPECT_EQ(formatter.format(test::info_reply({counted, uncounted})),
              header + ",Snapshots\n" + "a,Running,n/a,,,,,,,,,,,,,,0\n" +
                  "b,Running,n/a,,,,,,,,,,,,,,0\n");
    EXPECT_EQ(formatter.format(test::info_reply({uncounted, counted})),
              header + "\n" + "a,Running,n/a,,,,,,,,,,,,,\n" + "b,Running,n/a,,,,,,,,,,,,,\n");
}

TEST_F(CSVFormatter, EmptyRepliesGiveTheirHeaderButInfoGivesNothing)
{
    EXPECT_EQ(formatter.format(kv::InfoReply{}), "");
    EXPECT_EQ(formatter.format(kv::ListReply{}), "Instance,Snapshot,Parent,Comment\n");
    // The client version passed in fills the first column; the four commas stand for the columns
    // the reply leaves blank.
    EXPECT_EQ(formatter.format(kv::VersionReply{}, "1.0"),
              "Kestrovia,Kestroviad,Title,Description,URL\n1.0,,,,\n");
}
} // namespace
