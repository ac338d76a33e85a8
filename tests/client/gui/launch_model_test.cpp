// The launch form's rules: the name check, the core-image test and its limits, and the zone flag.
#include <kestrovia/client/gui/screens/launch/launch_model.h>

#include <gtest/gtest.h>

using namespace kestrovia;
using namespace kestrovia::gui;

namespace
{
// The release and codename stay the same for all images here, so a different result comes from the
// aliases.
FindReply::ImageInfo with_aliases(std::vector<std::string> aliases,
                                  const std::string& os = "orlena")
{
    FindReply::ImageInfo image;
    image.set_os(os);
    image.set_release("24.04");
    image.set_codename("nimbus");
    for (const auto& alias : aliases)
        image.add_aliases(alias);
    return image;
}

Zone zone(const std::string& name, bool available)
{
    Zone z;
    z.set_name(name);
    z.set_available(available);
    return z;
}
} // namespace

TEST(LaunchModel, TheNameCheckGivesTheFirstRuleThatApplies)
{
    // The first list holds the names in use, the second those of deleted instances. The validator
    // returns a message, or nothing when the name is accepted.
    const auto validate = name_validator({"web", "zeta"}, {"old"});
    // Some names break several rules, which fixes their order: "_" is both too short and a
    // forbidden character, and the length is reported. The empty name passes, since the form then
    // uses its random name. "Web" passes beside "web", so the comparison respects case.
    const std::vector<std::pair<QString, QString>> cases{
        {"", ""},
        {"a", "Name must be at least two characters"},
        {"_", "Name must be at least two characters"},
        {"a_b", "Name must contain only letters, numbers and dashes"},
        {" ab", "Name must contain only letters, numbers and dashes"},
        {"1a", "Name must start with a letter"},
        {"-a", "Name must start with a letter"},
        {"a-", "Name must end in digit or letter"},
        {"web", "Name is already in use"},
        {"zeta", "Name is already in use"},
        {"old", "Name is already in use by a deleted instance"},
        {"Web", ""},
        {"a-1", ""},
    };
    // An accepted name has no message, and value_or turns that into the empty string used in the
    // table.
    for (const auto& [name, message] : cases)
        EXPECT_EQ(validate(name).value_or(QString{}), message) << name.toStdString();
}

TEST(LaunchModel, ACoreImageHasACoreAliasAsAWholeWordAndSmallerMinimums)
{
    struct Case
    {
        std::vector<std::string> aliases;
        bool core;
    };
    // The word is "core" alone or with two digits: "core222" has one too many, and "hardcore"
    // merely ends in it. One matching alias among several is enough, as with "nimbus" and
    // "core22".
    for (const auto& c : std::vector<Case>{{{"core"}, true},
                                           {{"nimbus", "core22"}, true},
                                           {{"core24"}, true},
                                           {{"core222"}, false},
                                           {{"hardcore"}, false},
                                           {{"nimbus"}, false}})
        EXPECT_EQ(is_core_image(with_aliases(c.aliases)), c.core) << c.aliases.back();

    const auto core = resource_minimums(with_aliases({"core22"}));
    EXPECT_EQ(core.memory, 536870912);
    EXPECT_EQ(core.disk, 1073741824);
    const auto other = resource_minimums(with_aliases({"nimbus"}));
    EXPECT_EQ(other.memory, 1073741824);
    EXPECT_EQ(other.disk, 5368709120);
}

TEST(LaunchModel, TheImageNameLeavesTheCodenameOutForCoreImages)
{
    EXPECT_EQ(image_name(with_aliases({"nimbus"})), "orlena 24.04 nimbus");
    EXPECT_EQ(image_name(with_aliases({"core24"})), "orlena 24.04");
}

TEST(LaunchModel, TheBridgedOptionIsOneEntryOrNone)
{
    LaunchRequest request;
    set_bridged(request, true);
    // Setting it twice must leave one entry, because a reused request would otherwise collect
    // copies.
    set_bridged(request, true);
    ASSERT_EQ(request.network_options_size(), 1);
    EXPECT_EQ(request.network_options(0).id(), "bridged");
    set_bridged(request, false);
    EXPECT_EQ(request.network_options_size(), 0);
}

// The arguments are whether zones are supported, the zones, the chosen name and the present flag.
// A chosen zone decides by its own state, and a name not in the list counts as unavailable. With
// no choice, one available zone suffices. An empty list hands the present flag back, and without
// zone support the answer is true.
TEST(LaunchModel, ZoneAvailabilityFollowsTheChosenZoneOrAnyZone)
{
    const std::vector<Zone> zones{zone("zone1", false), zone("zone2", true)};
    const std::vector<Zone> none_available{zone("zone1", false)};
    EXPECT_TRUE(zone_availability(true, zones, "zone2", false));
    EXPECT_FALSE(zone_availability(true, zones, "zone1", true));
    EXPECT_FALSE(zone_availability(true, zones, "gone", true));
    EXPECT_TRUE(zone_availability(true, zones, "", false));
    EXPECT_FALSE(zone_availability(true, none_available, "", true));
    EXPECT_FALSE(zone_availability(true, {}, "", false)) << "an empty list changes nothing";
    EXPECT_TRUE(zone_availability(true, {}, "", true));
    EXPECT_TRUE(zone_availability(false, none_available, "zone1", false));
}
