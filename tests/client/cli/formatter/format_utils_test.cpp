/*
 * Covers the helpers that formatters share: display names, alias pruning, sort order, timestamps
 * and mount text. Sorting depends on the primary instance name, which is a setting, so those tests
 * replace it or the whole settings object for a limited scope. Snapshot order is tried with the
 * entries in all possible input orders. The local time tests depend on the TZ and LC_ALL
 * variables, and the C library must be told to read TZ again after each change.
 */
#include "reply_builders.h"
#include "support/scoped_env.h"

#include <kestrovia/client/cli/formatter/format_utils.h>
#include <kestrovia/settings/specs/settings_exception.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <numeric>

namespace kv = kestrovia;
namespace test = kestrovia::test;
using testing::ElementsAre;
using testing::IsEmpty;

namespace
{
TEST(InstanceStatusText, NamesEveryStateAndUnknownOutsideTheSchema)
{
    // Plain integers are cast to the enum so that the table can include 42 and -1, which have no
    // name in the schema.
    const std::vector<std::pair<int, std::string>> cases{
        {0, "Unknown"},   {1, "Running"},     {2, "Starting"},         {3, "Restarting"},
        {4, "Stopped"},   {5, "Deleted"},     {6, "Delayed Shutdown"}, {7, "Suspending"},
        {8, "Suspended"}, {9, "Unavailable"}, {42, "Unknown"},         {-1, "Unknown"}};
    for (const auto& [value, text] : cases)
    {
        kv::InstanceStatus status;
        status.set_status(static_cast<kv::InstanceStatus::Status>(value));
        EXPECT_EQ(kv::instance_status_name(status), text) << value;
    }
}

TEST(ImageIdentifier, PrefixesEveryRemoteButReleaseAndNone)
{
    EXPECT_EQ(kv::image_display_name("release", "kiwi"), "kiwi");
    EXPECT_EQ(kv::image_display_name("", "kiwi"), "kiwi");
    EXPECT_EQ(kv::image_display_name("daily", "kiwi"), "daily:kiwi");
    // The comparison is case-sensitive: only the lower-case "release" goes without a prefix.
    EXPECT_EQ(kv::image_display_name("Release", "kiwi"), "Release:kiwi");
}

TEST(PruneAliasList, DropsShortAndHiddenAliasesButNeverTheLast)
{
    // When all aliases are trivial, the first one survives: a, default, x leaves a, which pruning
    // from the front would not. Otherwise the remaining names keep their order. Length is counted
    // in bytes.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
        {{}, {}},
        {{"x"}, {"x"}},
        {{"default"}, {"default"}},
        {{"default", "x"}, {"default"}},
        {{"a", "default", "x"}, {"a"}},
        {{"alpha", "20.04", "f", "default", "lts"}, {"alpha", "20.04", "lts"}},
        {{"é"}, {"é"}}, // two bytes: a name, not a one-letter alias
    };
    for (const auto& [given, expected] : cases)
    {
        // The aliases are edited in place, so each case works on a copy and given stays available
        // for the failure message.
        google::protobuf::RepeatedPtrField<std::string> aliases{given.begin(), given.end()};
        kv::drop_trivial_aliases(aliases);
        EXPECT_EQ(std::vector<std::string>(aliases.begin(), aliases.end()), expected)
            << testing::PrintToString(given);
    }
}

TEST(ImageNames, MainNameAndFurtherAliasesAfterPruning)
{
    kv::FindReply::ImageInfo image;
    image.set_remote_name("daily");
    image.set_release("24.04");
    // Pruning removes default and x. Of the remaining two, kiwi becomes the identifier, with the
    // remote as its prefix, and lts is the further alias.
    for (const auto* alias : {"default", "x", "kiwi", "lts"})
        image.add_aliases(alias);

    auto names = kv::image_names(image);
    EXPECT_EQ(names.identifier, "daily:kiwi");
    EXPECT_THAT(names.further_aliases, ElementsAre("lts"));

    // Without aliases the release takes the place of the name, and the remote prefix still
    // applies.
    image.clear_aliases();
    names = kv::image_names(image);
    EXPECT_EQ(names.identifier, "daily:24.04");
    EXPECT_THAT(names.further_aliases, IsEmpty());
}

TEST(SortedForDisplay, PrimaryInstanceFirstThenByteOrder)
{
    const auto reply = test::instance_list(
        {{.name = "b"}, {.name = "primary"}, {.name = "a"}, {.name = "B"}, {.name = "ab"}});
    const auto& instances = reply.instance_list().instances();
    {
        // The block limits how long this primary name applies, so that the next one starts afresh.
        // B sorts before a because upper-case letters have smaller byte values.
        test::PrimaryName primary{"primary"};
        EXPECT_THAT(test::names_of(kv::sorted_for_display(instances)),
                    ElementsAre("primary", "B", "a", "ab", "b"));
    }
    {
        test::PrimaryName primary{""};
        EXPECT_THAT(test::names_of(kv::sorted_for_display(instances)),
                    ElementsAre("B", "a", "ab", "b", "primary"));
    }
    // The reply itself keeps its order; sorting yields a separate sequence.
    EXPECT_THAT(test::names_of(instances), ElementsAre("b", "primary", "a", "B", "ab"));
}

TEST(SortedForDisplay, EmptyListNeedsNoSetting)
{
    // No settings handler serves the key: reading it would throw.
    test::ReplacedSingleton<kv::Settings, test::MockSettings, testing::StrictMock> settings;
    EXPECT_THAT(kv::sorted_for_display(kv::ListReply{}.instance_list().instances()), IsEmpty());
    EXPECT_THAT(kv::sorted_for_display(kv::InfoReply{}.details()), IsEmpty());
}

TEST(SortedForDisplay, SettingFailurePropagates)
{
    test::ReplacedSingleton<kv::Settings, test::MockSettings> settings;
    ON_CALL(*settings, get)
        .WillByDefault(testing::Throw(kv::UnrecognizedSettingException{"client.primary-name"}));
    // One entry is enough to need the primary name, even though there is nothing to compare it
    // with.
    const auto reply = test::instance_list({{.name = "a"}});
    EXPECT_THROW(kv::sorted_for_display(reply.instance_list().instances()),
                 kv::UnrecognizedSettingException);
}

// The primary instance's name also counts for networks: c comes first although it sorts last by
// bytes.
TEST(SortedForDisplay, NetworksPutThePrimaryNameFirst)
{
    test::PrimaryName primary{"c"};
    google::protobuf::RepeatedPtrField<kv::NetInterface> interfaces;
    for (const auto* name : {"c", "b", "a"})
        interfaces.Add()->set_name(name);
    EXPECT_THAT(test::names_of(kv::sorted_for_display(interfaces)), ElementsAre("c", "a", "b"));
}

// Every order of the same entries must sort to the same result: an ordering that is not a
// strict weak ordering (an invalid creation time made "equal" to both neighbours) fails this.
template <typename Entry>
void expect_same_order_from_every_permutation(std::vector<Entry> entries,
                                              const std::vector<std::string>& expected,
                                              const std::function<std::string(const Entry&)>& key)
{
    // Permuting indices instead of entries means that the message type needs no ordering of its
    // own.
    std::vector<int> order(entries.size());
    // next_permutation() goes on from the current order and stops after the last one, so only an
    // ascending start covers them all: 120 orders for five entries, 720 for six.
    std::iota(order.begin(), order.end(), 0);
    do
    {
        google::protobuf::RepeatedPtrField<Entry> field;
        for (const auto index : order)
            *field.Add() = entries[index];
        const auto sorted = kv::sorted_for_display(field);
        std::vector<std::string> keys;
        for (const auto& entry : sorted)
            keys.push_back(key(entry));
        EXPECT_EQ(keys, expected) << testing::PrintToString(order);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(SortedForDisplay, SnapshotsOfOneInstanceFollowTheirCreationTimes)
{
    test::PrimaryName primary{"primary"};
    // The instance decides first: primary leads although its snapshot is the newest, then alpha,
    // then vm. Within vm, early precedes late by one nanosecond in the same second. broken lies
    // one second before the first valid time and goes after the valid ones.
    const auto reply = test::snapshot_list({
        {.instance = "vm", .name = "late", .created = test::timestamp(200, 5)},
        {.instance = "vm", .name = "early", .created = test::timestamp(200, 4)},
        {.instance = "vm", .name = "broken", .created = test::timestamp(-62'135'596'801)},
        {.instance = "primary", .name = "p", .created = test::timestamp(900)},
        {.instance = "alpha", .name = "a", .created = test::timestamp(100)},
    });
    const auto& snapshots = reply.snapshot_list().snapshots();
    // The entry type is spelled out because it cannot be deduced from a braced list or from a
    // lambda passed as std::function.
    expect_same_order_from_every_permutation<kv::ListVMSnapshot>(
        {snapshots.begin(), snapshots.end()},
        {"primary.p", "alpha.a", "vm.early", "vm.late", "vm.broken"},
        [](const kv::ListVMSnapshot& s)
        { return s.name() + "." + s.fundamentals().snapshot_name(); });
}

TEST(SortedForDisplay, InfoPutsInstancesBeforeSnapshots)
{
    test::PrimaryName primary{"primary"};
    // Instances come first, primary before zed. The snapshots follow, grouped by instance with
    // primary's first: s1 at 10, s2 at 20, then bad, whose negative nanoseconds make its time
    // invalid.
    const auto reply = test::info_reply({
        test::snapshot_item({.instance = "primary", .name = "s2", .created = test::timestamp(20)}),
        test::instance_item({.name = "zed"}),
        test::snapshot_item({.instance = "alpha", .name = "s1", .created = test::timestamp(10)}),
        test::snapshot_item({.instance = "primary", .name = "s1", .created = test::timestamp(10)}),
        test::instance_item({.name = "primary"}),
        test::snapshot_item(
            {.instance = "primary", .name = "bad", .created = test::timestamp(0, -1)}),
    });
    expect_same_order_from_every_permutation<kv::DetailedInfoItem>(
        {reply.details().begin(), reply.details().end()},
        {"primary", "zed", "primary.s1", "primary.s2", "primary.bad", "alpha.s1"},
        [](const kv::DetailedInfoItem& item)
        {
            // The key is the bare name for an instance and name.snapshot for a snapshot, so the
            // expected list shows the two kinds apart.
            return item.has_instance_info()
                       ? item.name()
                       : item.name() + "." + item.snapshot_info().fundamentals().snapshot_name();
        });
}

// The limits are the first second of year 1 and the last second of year 9999 in UTC. Both are
// valid themselves, and one second beyond either is not. Nanoseconds must lie between 0 and
// 999'999'999.
TEST(ValidTimestamp, CoversTheYearsOneToNineThousandNineHundredNinetyNine)
{
    EXPECT_TRUE(kv::valid_timestamp(test::timestamp(-62'135'596'800)));
    EXPECT_TRUE(kv::valid_timestamp(test::timestamp(253'402'300'799, 999'999'999)));
    EXPECT_FALSE(kv::valid_timestamp(test::timestamp(-62'135'596'801)));
    EXPECT_FALSE(kv::valid_timestamp(test::timestamp(253'402'300'800)));
    EXPECT_FALSE(kv::valid_timestamp(test::timestamp(0, 1'000'000'000)));
    EXPECT_FALSE(kv::valid_timestamp(test::timestamp(0, -1)));
}

TEST(SortedByKey, OrdersKeysByteWiseAndRefersToTheMap)
{
    const std::unordered_map<std::string, std::string> contexts{
        {"zeta", "z"}, {"default", "d"}, {"alpha", "a"}, {"Beta", "b"}};
    const auto sorted = kv::sorted_by_key(contexts);

    std::vector<std::string> keys;
    for (const auto& [key, value] : sorted)
    {
        keys.emplace_back(key);
        // Comparing addresses shows that the result refers to the map's own values. The map must
        // therefore outlive the result, and its entries must not be erased meanwhile.
        EXPECT_EQ(&value.get(), &contexts.at(std::string{key}));
    }
    EXPECT_THAT(keys, ElementsAre("Beta", "alpha", "default", "zeta"));
}

TEST(MountText, JoinsSourceAndTargetOfEveryPath)
{
    // The uid mapping of the first path does not appear in the text. The semicolon stands only
    // between paths, so a single path has none.
    const auto info = test::mount_info({{.source = "/home/u/a", .target = "a", .uids = {{1, 2}}},
                                        {.source = "/srv", .target = "/mnt/srv"}});
    EXPECT_EQ(fmt::format("{}", info), "/home/u/a => a;/srv => /mnt/srv");
    EXPECT_EQ(fmt::format("{}", info.mount_paths(0)), "/home/u/a => a");
    EXPECT_EQ(fmt::format("{}", kv::MountInfo{}), "");
}

// Runs each test in UTC and puts the time zone back afterwards. TZ is set when the member is
// built, before SetUp() makes the C library read it.
class LocalizedTimestamp : public testing::Test
{
protected:
    void SetUp() override { tzset(); }
    void TearDown() override
    {
        // The variable must be restored before tzset() runs; in the other order the C library
        // would keep UTC for later tests. That is why the member is optional: it can be ended
        // here, ahead of the destructor.
        timezone.reset();
        tzset();
    }

    std::optional<test::ScopedEnv> timezone{std::in_place, "TZ", "UTC"};
};

TEST_F(LocalizedTimestamp, WritesLocalTimeInThePreferredLocale)
{
    const test::ScopedEnv locale{"LC_ALL", "C"};
    const auto& utils = kv::FormatUtils::instance();
    EXPECT_EQ(utils.localized_timestamp(test::timestamp(0)), "Thu Jan  1 00:00:00 1970 UTC");
    // The fraction is cut off, not rounded: almost a full second past :20 still shows :20.
    EXPECT_EQ(utils.localized_timestamp(test::timestamp(1'700'000'000, 999'999'999)),
              "Tue Nov 14 22:13:20 2023 UTC");
    EXPECT_EQ(utils.timestamp_text({}), "Thu Jan  1 00:00:00 1970 UTC");
}

TEST_F(LocalizedTimestamp, AppliesTheTimeZone)
{
    const test::ScopedEnv locale{"LC_ALL", "C"};
    // This overrides the fixture's UTC and ends with the test body, before TearDown(). EST5 means
    // five hours behind UTC, so midnight on 1 January becomes 19:00 on 31 December.
    const test::ScopedEnv zone{"TZ", "EST5"};
    tzset();
    EXPECT_EQ(kv::FormatUtils::instance().localized_timestamp(test::timestamp(0)),
              "Wed Dec 31 19:00:00 1969 EST");
}

TEST_F(LocalizedTimestamp, MissingLocaleFallsBackToTheClassicOne)
{
    // A made-up locale name that the system is not expected to have. The text must match the one
    // for the C locale, and no exception may escape.
    const test::ScopedEnv locale{"LC_ALL", "xx_XX.UTF-8"};
    EXPECT_EQ(kv::FormatUtils::instance().localized_timestamp(test::timestamp(0)),
              "Thu Jan  1 00:00:00 1970 UTC");
}
} // namespace
