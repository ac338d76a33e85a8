// The catalogue's order of images, the cards they gather into, the grid and the card texts.
#include "client/gui/gui_application.h"

#include <kestrovia/client/gui/screens/catalogue/catalogue_model.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestrovia;
using namespace kestrovia::gui;

namespace
{
ImageInfo image(const std::string& os, const std::string& release,
                std::vector<std::string> aliases = {}, const std::string& codename = "")
{
    ImageInfo info;
    info.set_os(os);
    info.set_release(release);
    info.set_codename(codename);
    for (const auto& alias : aliases)
        info.add_aliases(alias);
    return info;
}

std::vector<std::string> releases(const std::vector<ImageInfo>& images)
{
    std::vector<std::string> out;
    for (const auto& i : images)
        out.push_back(i.os() + ":" + i.release());
    return out;
}
} // namespace

TEST(CatalogueModel, SortsLtsThenOrlenaThenDevelThenCoreThenTheRestByReleaseText)
{
    const auto sorted = sort_images({
        image("fedora", "12"), image("orlena", "22.04", {"juniper"}),
        image("orlena", "26.04", {"devel"}), image("debian", "9"),
        image("orlena", "24.04", {"nimbus", "lts"}), image("orlena", "core22", {"core22"}),
        image("debian", "41"), image("Orlena", "24.10", {"opal"}),
        image("orlena", "core24", {"core24"}),
        image("other", "hardcore", {"hardcore"}), // holds "core": a core image of no group
    });
    EXPECT_EQ(releases(sorted),
              (std::vector<std::string>{"orlena:24.04", "Orlena:24.10", "orlena:22.04",
                                        "orlena:26.04", "other:hardcore", "orlena:core24",
                                        "orlena:core22", "debian:9", "debian:41", "fedora:12"}));
}

TEST(CatalogueModel, GroupsOrlenaAndCoreIntoOneCardEachAndEveryOtherImageIntoItsOwn)
{
    const std::vector<ImageInfo> images{
        image("orlena", "22.04", {"juniper"}), image("orlena", "24.04", {"nimbus", "lts"}),
        image("orlena", "26.04", {"devel"}),   image("orlena", "core22", {"core22"}),
        image("orlena", "core24", {"core24"}), image("fedora", "12", {"fedora"}),
        image("debian", "9", {"sorrel"}),      image("debian", "41", {"future"}),
        image("other", "1", {"hardcore"}),
    };
    const auto cards = group_and_create_cards(images, 300);

    ASSERT_EQ(cards.size(), 5u); // the core image of another system gets no card
    EXPECT_EQ(cards[0].group_key, "orlena-26.04");
    EXPECT_EQ(cards[0].parent.release(), "24.04") << "the LTS image leads the card";
    EXPECT_EQ(releases(cards[0].versions),
              (std::vector<std::string>{"orlena:26.04", "orlena:24.04", "orlena:22.04"}));
    EXPECT_EQ(cards[1].group_key, "core-core24");
    EXPECT_EQ(cards[1].parent.release(), "core24");
    EXPECT_EQ(cards[2].group_key, "debian-9");
    EXPECT_EQ(cards[3].group_key, "debian-41");
    EXPECT_EQ(cards[4].group_key, "fedora-12");
    EXPECT_EQ(cards[4].versions.size(), 1u);
    EXPECT_EQ(cards[4].width, 300);
}

TEST(CatalogueModel, AnOrlenaGroupWithoutLtsIsLedByItsGreatestRelease)
{
    const auto cards =
        group_and_create_cards({image("orlena", "22.04"), image("orlena", "24.10")}, 285);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].parent.release(), "24.10");
}

TEST(CatalogueModel, TheGridFitsCardsOf285WithGapsOf32)
{
    struct Case
    {
        double available;
        int per_row;
        double width;
    };
    for (const auto& c : std::vector<Case>{{200, 1, 200},
                                           {284, 1, 284},
                                           {570, 2, (570 - 32) / 2.0},
                                           {1000, 3, (1000 - 64) / 3.0}})
    {
        const auto grid = catalogue_grid(c.available);
        EXPECT_EQ(grid.per_row, c.per_row) << c.available;
        EXPECT_DOUBLE_EQ(grid.card_width, c.width) << c.available;
    }
}

TEST(CatalogueModel, CardTextsFollowTheSystem)
{
    struct Case
    {
        ImageInfo image;
        QString logo, title, description;
    };
    const std::vector<Case> cases{
        {image("orlena", "24.04"), "assets/orlena.svg", "Orlena Server",
         "Orlena operating system designed as a backbone for the internet"},
        {image("orlena", "core24", {"core24"}), "assets/orlena.svg", "Orlena Core",
         "Orlena operating system optimized for IoT and Edge"},
        {image("Debian", "12"), "assets/debian.svg", "Debian", "Debian official cloud image"},
        {image("fedora", "40"), "assets/fedora.svg", "Fedora", "Fedora Cloud Edition"},
        {image("sampleos", "3.1"), "assets/image.svg", "sampleos", ""},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(parent_image_logo(c.image), c.logo) << c.image.os();
        EXPECT_EQ(display_title(c.image), c.title) << c.image.os();
        EXPECT_EQ(image_description(c.image), c.description) << c.image.os();
    }
}

TEST(CatalogueModel, AVersionLabelNamesTheCodenameUnlessItIsTheRelease)
{
    EXPECT_EQ(version_label(image("orlena", "24.04", {}, "Nimbus Newt")), "24.04 (Nimbus Newt)");
    EXPECT_EQ(version_label(image("debian", "Birch", {}, "birch")), "Birch");
}

TEST(CatalogueModel, QuickLaunchUsesTheFirstAliasDefaultResourcesAndAnyRemote)
{
    auto remote = image("orlena", "24.04", {"nimbus", "lts"});
    remote.set_remote_name("release");
    const auto request = quick_launch_request(remote, "brave-otter");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->ShortDebugString(),
              R"(instance_name: "brave-otter" image: "nimbus" num_cores: 1 )"
              R"(mem_size: "1073741824B" disk_space: "5368709120B" remote_name: "release")");

    const auto local = quick_launch_request(image("debian", "12", {"birch"}), "x1");
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->ShortDebugString().find("remote_name") != std::string::npos);

    EXPECT_FALSE(quick_launch_request(image("debian", "12"), "x1"))
        << "an image without an alias has nothing to launch by";
}
