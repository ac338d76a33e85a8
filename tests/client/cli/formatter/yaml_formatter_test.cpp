#include "reply_builders.h"

#include <kestrovia/client/cli/formatter/yaml_formatter.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace kv = kestrovia;
namespace test = kestrovia::test;
using testing::HasSubstr;

namespace
{
using YamlFormatter = test::FormatterTest<kv::YamlFormatter>;

TEST_F(YamlFormatter, InfoDocumentOfOneInstanceWithAMount)
{
    const auto reply =
        test::info_reply({test::instance_item({.name = "primary",
                                               .zone = test::zone("zone1", true),
                                               .snapshots = 1,
                                               .ipv4 = {"192.0.2.10"},
                                               .current_release = "7.1.3",
                                               .image_release = "7.1",
                                               .image_hash = "1f6c2a",
                                               .cpus = "2",
                                               .load = "0.00 0.01 0.05",
                                               .disk_usage = "512",
                                               .disk_total = "960",
                                               .memory_usage = "256",
                                               .memory_total = "768",
                                               .mounts = {{.source = "C:\\work",
                                                           .target = "/srv/work",
                                                           .uids = {{1000, -1}},
                                                           .gids = {{1000, -1}}}}})});

    // Texts that would read back as numbers are quoted; integers stay plain.
    EXPECT_EQ(formatter.format(reply), R"(errors:
  - ~
primary:
  - state: Running
    zone:
      name: zone1
      available: true
    snapshot_count: 1
    image_hash: 1f6c2a
    image_release: "7.1"
    release: "7.1.3"
    cpu_count: "2"
    load:
      - "0.00"
      - "0.01"
      - "0.05"
    disks:
      - sda1:
          used: "512"
          total: "960"
    memory:
      usage: 256
      total: 768
    ipv4:
      - "192.0.2.10"
    mounts:
      /srv/work:
        uid_mappings:
          - "1000:default"
        gid_mappings:
          - "1000:default"
        source_path: "C:\\work"
)");
}

TEST_F(YamlFormatter, SnapshotsListOfOneInstance)
{
    const auto reply = test::snapshot_list(
        {{.instance = "primary",
          .name = "second",
          .parent = "first",
          .comment = "before upgrade",
          .created = test::timestamp(2)},
         {.instance = "primary", .name = "first", .created = test::timestamp(1)}});
    EXPECT_EQ(formatter.format(reply), R"(primary:
  - first:
      - parent: ~
        comment: ~
  - second:
      - parent: first
        comment: before upgrade
)");
}

TEST_F(YamlFormatter, TextsAndNamesReadBackAsText)
{
    kv::ZonesReply zones;
    for (const auto* name : {"0755", "755", "0", "yes", "null", "zone:1", "plain"})
        *zones.add_zones() = test::zone(name, true, "C:\\net");
    EXPECT_EQ(formatter.format(zones), R"("0755":
  available: true
  subnet: "C:\\net"
"755":
  available: true
  subnet: "C:\\net"
"0":
  available: true
  subnet: "C:\\net"
"yes":
  available: true
  subnet: "C:\\net"
"null":
  available: true
  subnet: "C:\\net"
"zone:1":
  available: true
  subnet: "C:\\net"
plain:
  available: true
  subnet: "C:\\net"
)");
}

TEST_F(YamlFormatter, LaterImagesAndZonesReplaceEarlierOnesOfTheSameName)
{
    kv::FindReply images;
    *images.add_images_info() = test::image("daily", {"x", "default", "lts"}, "first", "", "");
    *images.add_images_info() = test::image("", {"b"}, "", "", "");
    *images.add_images_info() = test::image("daily", {"lts"}, "second", "", "");
    EXPECT_EQ(formatter.format(images), R"(errors:
  []
images:
  b:
    aliases:
      []
    os: ""
    release: ""
    version: ""
    remote: ""
  "daily:lts":
    aliases:
      []
    os: second
    release: ""
    version: ""
    remote: daily
)");

    kv::ZonesReply zones;
    *zones.add_zones() = test::zone("z1", true, "first");
    *zones.add_zones() = test::zone("z2", true, "other");
    *zones.add_zones() = test::zone("z1", false, "last");
    EXPECT_EQ(formatter.format(zones), R"(z1:
  available: false
  subnet: last
z2:
  available: true
  subnet: other
)");
}

TEST_F(YamlFormatter, SnapshotsOfAnInstanceGatherUnderItsFirstEntry)
{
    const auto reply = test::info_reply(
        {test::snapshot_item({.instance = "vm", .name = "s2", .created = test::timestamp(20)}),
         test::snapshot_item({.instance = "vm", .name = "s1", .created = test::timestamp(10)})},
        true);
    const auto text = formatter.format(reply);
    EXPECT_THAT(text, testing::StartsWith("errors:\n  - ~\nvm:\n  - snapshots:\n      - s1:\n"));
    EXPECT_THAT(text, HasSubstr("\n      - s2:\n"));
    EXPECT_THAT(text, HasSubstr("created: \"Thu Jan  1 00:00:10 1970 UTC\""));
}

// The guest chooses its release text and nothing bounds it: at any length it is written, quoted
// where it would read back as a number.
TEST_F(YamlFormatter, ReleaseTextsOfAnyLengthAreWrittenAsTexts)
{
    const std::string digits(100'000, '9');
    struct Case
    {
        std::string release;
        bool quoted;
    };
    const Case cases[] = {
        {digits, true},
        {digits + "." + digits.substr(0, 10), true},
        {"-" + digits.substr(1), true},
        {digits.substr(1) + "e5", true},
        {digits.substr(1) + "x", false},
        {"Orlena " + digits.substr(7), false},
    };
    for (const auto& c : cases)
    {
        const auto reply =
            test::info_reply({test::instance_item({.name = "vm", .current_release = c.release})});
        const auto written = c.quoted ? "\"" + c.release + "\"" : c.release;
        EXPECT_THAT(formatter.format(reply), HasSubstr("\n    release: " + written + "\n"))
            << c.release.substr(0, 20);
    }
}

TEST_F(YamlFormatter, MemoryFigureThatIsNoNumberIsAnError)
{
    const auto reply =
        test::info_reply({test::instance_item({.name = "vm", .memory_usage = "256MiB"})});
    EXPECT_THROW(formatter.format(reply), std::invalid_argument);
}
} // namespace
