/*
 * Checks how a VMImageInfo is read from a JSON entry for a given architecture, and how finished
 * entries are put into a lookup. The architecture travels as a context of the conversion and
 * selects one member of "items". When it is absent, that is reported as UnsupportedArchException
 * ahead of other defects; those surface as different exceptions. The lookup maps ids and aliases
 * to pointers into the caller's vector.
 */
#include <kestrovia/streamdex/vm_image_info.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace kv = kestrovia;
namespace json = boost::json;
using testing::ElementsAre;
using testing::IsEmpty;

namespace
{
kv::VMImageInfo read(const std::string& entry, const std::string& arch = "x86_64")
{
    // Calls the conversion directly with its context, so a test can ask for an architecture other
    // than the host's.
    return tag_invoke(json::value_to_tag<kv::VMImageInfo>{}, json::parse(entry),
                      kv::ArchContext{arch});
}

// A complete entry with the given "aliases" member text and x86_64 item members.
std::string entry(const std::string& aliases_member, const std::string& item_extra = "")
{
    // The aliases text brings its own trailing comma, so an empty argument removes the member. The
    // extra item text starts with a comma because it follows "version".
    return R"({)" + aliases_member + R"(
        "os": "Fern", "release": "40", "release_title": "40", "release_codename": "forty",
        "items": {
            "arm64": {"image_location": "https://example.invalid/arm.img", "id": "aa",
                      "version": "1"},
            "x86_64": {"image_location": "https://example.invalid/x86.img", "id": "bb",
                       "version": "2")" +
           item_extra + R"(}
        }})";
}

TEST(VMImageInfoJson, readsTheItemOfTheHostArchitecture)
{
    const auto info = read(entry(R"("aliases": "fern, f40",)", R"(, "size": 123456)"));
    EXPECT_THAT(info.aliases, ElementsAre("fern", "f40"));
    EXPECT_EQ(info.os, "Fern");
    EXPECT_EQ(info.release, "40");
    EXPECT_EQ(info.release_title, "40");
    EXPECT_EQ(info.release_codename, "forty");
    EXPECT_EQ(info.image_location, "https://example.invalid/x86.img");
    EXPECT_EQ(info.id, "bb");
    EXPECT_EQ(info.version, "2");
    EXPECT_EQ(info.size, 123456);
    // The text says nothing of these two flags or of the stream location; they keep their
    // defaults.
    EXPECT_TRUE(info.supported);
    EXPECT_TRUE(info.verify);
    EXPECT_EQ(info.stream_location, "");

    EXPECT_EQ(read(entry(R"("aliases": "a",)"), "arm64").image_location,
              "https://example.invalid/arm.img");
}

TEST(VMImageInfoJson, anEntryWithoutTheArchitectureIsUnsupportedHoweverMalformedElsewhere)
{
    // The aliases are malformed too, but the architecture is looked up first and decides the
    // error.
    const std::string arm_only = R"({"items": {"arm64": {"id": "aa"}}, "aliases": 5})";
    try
    {
        read(arm_only);
        FAIL() << "no exception";
    }
    catch (const kv::UnsupportedArchException& e)
    {
        EXPECT_STREQ(e.what(), "Unsupported arch 'x86_64'");
    }
    // Items that are not an object count as lacking the architecture; the name is also compared
    // with regard to case, as the next line shows.
    EXPECT_THROW(read(R"({"items": [], "os": "x"})"), kv::UnsupportedArchException);
    EXPECT_THROW(read(entry(R"("aliases": "a",)"), "X86_64"), kv::UnsupportedArchException);
}

TEST(VMImageInfoJson, aliasesAreTrimmedAndEmptyOnesDropped)
{
    // Blanks go before the emptiness check, so the piece after the last comma, a single space, is
    // dropped as well.
    EXPECT_THAT(read(entry(R"("aliases": " a, b ,,c , ",)")).aliases, ElementsAre("a", "b", "c"));
    EXPECT_THAT(read(entry(R"("aliases": "",)")).aliases, IsEmpty());
    EXPECT_THAT(read(entry(R"("aliases": "\tsolo\n",)")).aliases, ElementsAre("solo"));
}

TEST(VMImageInfoJson, sizeIsOptionalButMustBeAWholeNumber)
{
    // -1 marks an absent size and keeps it apart from a stated 0.
    EXPECT_EQ(read(entry(R"("aliases": "a",)")).size, -1);
    EXPECT_EQ(read(entry(R"("aliases": "a",)", R"(, "size": 0)")).size, 0);
    // Larger than 32 bits can hold.
    EXPECT_EQ(read(entry(R"("aliases": "a",)", R"(, "size": 5000000000)")).size, 5000000000);
    EXPECT_THROW(read(entry(R"("aliases": "a",)", R"(, "size": "100")")), std::exception);
    EXPECT_THROW(read(entry(R"("aliases": "a",)", R"(, "size": 1.5)")), std::exception);
}

TEST(VMImageInfoJson, otherDefectsAreTheJsonLibrarysErrors)
{
    // In the third row "id" occurs twice in the item. The parser keeps the last one, so the number
    // 5 replaces "bb".
    const std::vector<std::string> malformed{
        entry(""),                     // no aliases
        entry(R"("aliases": ["a"],)"), // aliases not a string
        entry(R"("aliases": "a",)", R"(, "id": 5)"),
        R"({"items": {"x86_64": "not an object"}, "aliases": "", "os": "", "release": "",
            "release_title": "", "release_codename": ""})",
        R"({"items": {"x86_64": {"id": "a", "version": "1"}}, "aliases": "", "os": "",
            "release": "", "release_title": "", "release_codename": ""})", // no image_location
        R"(["not", "an", "object"])",
    };
    for (const auto& text : malformed)
    {
        try
        {
            read(text);
            ADD_FAILURE() << "accepted " << text;
        }
        catch (const kv::UnsupportedArchException&)
        {
            ADD_FAILURE() << "reported as unsupported: " << text;
        }
        catch (const std::exception&)
        {
        }
    }
}

TEST(EntryLookup, mapsIdsThenAliasesAndTheLaterEntryWins)
{
    // The second entry's alias equals the first one's id, so ids and aliases meet in one set of
    // keys.
    std::vector<kv::VMImageInfo> entries(2);
    entries[0].id = "1111";
    entries[0].aliases = {"shared", "first"};
    entries[1].id = "2222";
    entries[1].aliases = {"1111", "shared"};

    const auto lookup = kv::map_entries_by_id_and_alias(entries);
    // Six names, of which "1111" and "shared" occur twice, leave four keys.
    EXPECT_EQ(lookup.size(), 4u);
    // The values are addresses within entries, so the vector must outlive the lookup and must not
    // be resized meanwhile.
    EXPECT_EQ(lookup.at("1111"), &entries[1]);
    EXPECT_EQ(lookup.at("shared"), &entries[1]);
    EXPECT_EQ(lookup.at("first"), &entries[0]);
    EXPECT_EQ(lookup.at("2222"), &entries[1]);

    EXPECT_TRUE(kv::map_entries_by_id_and_alias({}).empty());
}
} // namespace
