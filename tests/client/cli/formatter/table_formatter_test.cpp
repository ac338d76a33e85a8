#include "reply_builders.h"

#include <kestrovia/client/cli/formatter/table_formatter.h>
#include <kestrovia/utils/memory_size.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace kv = kestrovia;
namespace test = kestrovia::test;
using testing::HasSubstr;
using testing::Not;

namespace
{
using TableFormatter = test::FormatterTest<kv::TableFormatter>;

TEST_F(TableFormatter, CutsCommentsAtFiftyBytesOrBeforeTheFirstLineBreak)
{
    const std::string x48(48, 'x');
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "--"},
        {std::string(50, 'x'), std::string(50, 'x')},
        {std::string(60, 'x'), std::string(49, 'x') + "…"},
        {"ab\ncd", "ab…"},
        {"ab\r\ncd", "ab…"},
        // A line break at the very end would end the row early.
        {"abc\n", "abc…"},
        // Byte 49 is in the middle of "é": the cut moves before it.
        {x48 + "éyy", x48 + "…"},
    };
    for (const auto& [comment, cell] : cases)
    {
        const auto reply =
            test::snapshot_list({{.instance = "vm", .name = "s", .comment = comment}});
        EXPECT_EQ(formatter.format(reply),
                  fmt::format("{:<11}{:<11}{:<9}{}\n{:<11}{:<11}{:<9}{}\n", "Instance", "Snapshot",
                              "Parent", "Comment", "vm", "s", "--", cell))
            << testing::PrintToString(comment);
    }
}

TEST_F(TableFormatter, NameColumnGrowsWithTheLongestName)
{
    const auto short_names = test::instance_list({{.name = std::string(21, 'a')}});
    EXPECT_THAT(formatter.format(short_names),
                testing::StartsWith(fmt::format("{:<24}State", "Name")));
    const auto long_names = test::instance_list({{.name = std::string(30, 'a')}, {.name = "b"}});
    EXPECT_THAT(formatter.format(long_names),
                testing::StartsWith(fmt::format("{:<33}State", "Name")));
}

TEST_F(TableFormatter, InstanceBlockShowsOptionalLinesOnlyWithTheirFields)
{
    auto with_count = test::instance_item(
        {.name = "vm", .snapshots = 0, .image_hash = std::string(64, 'f'), .disk_usage = "1024"});
    const auto text = formatter.format(test::info_reply({with_count}));
    EXPECT_THAT(text, HasSubstr("\nSnapshots:      0\n"));
    EXPECT_THAT(text, HasSubstr("\nImage hash:     ffffffffffff\n"));
    EXPECT_THAT(text, HasSubstr("\nDisk usage:     --\n"));

    with_count.mutable_instance_info()->clear_num_snapshots();
    EXPECT_THAT(formatter.format(test::info_reply({with_count})), Not(HasSubstr("Snapshots:")));
}

TEST_F(TableFormatter, InvalidMemoryFigureIsAnError)
{
    const auto reply = test::info_reply(
        {test::instance_item({.name = "vm", .memory_usage = "lots", .memory_total = "1024"})});
    EXPECT_THROW(formatter.format(reply), kv::InvalidMemorySizeException);
}

TEST_F(TableFormatter, OrdersImagesByRemoteDescendingThenFirstAlias)
{
    // An image without an alias sorts after the others of its remote, named by its release.
    std::vector<kv::FindReply::ImageInfo> images{
        test::image("a", {"b"}, "", "r1", "1"), test::image("a", {}, "", "r2", "2"),
        test::image("a", {"a"}, "", "r3", "3"), test::image("b", {"z"}, "", "r4", "4"),
        test::image("", {"q"}, "", "r5", "5")};
    std::string expected =
        fmt::format("{:<18}{:<28}{:<17}{}\n", "Image", "Aliases", "Version", "Description");
    for (const auto& [name, version] : std::vector<std::pair<std::string, std::string>>{
             {"b:z", "4"}, {"a:a", "3"}, {"a:b", "1"}, {"a:r2", "2"}, {"q", "5"}})
        expected += fmt::format("{:<18}{:<28}{:<17}r{}\n", name, "", version, version);
    expected += "\n";
    std::vector<int> order{0, 1, 2, 3, 4};
    do
    {
        kv::FindReply reply;
        for (const auto index : order)
            *reply.add_images_info() = images[index];
        EXPECT_EQ(formatter.format(reply), expected) << testing::PrintToString(order);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(TableFormatter, AliasTableOfContextsWithoutAliasesIsTheHeaderAlone)
{
    test::NullTerminal terminal;
    const auto dict = test::alias_dict(terminal, "default", {}, {"other"});
    EXPECT_EQ(formatter.format(dict), "Alias   Instance   Command   Context   Working directory\n");
}
} // namespace
