/*
 * Builds manifests from text fragments and checks what StreamdexManifest::fromJson makes of them.
 * The helpers nest: disk_version goes into product, product into manifest, and parse hands the
 * result over with an optional mirror and a mapper. The tests follow an entry through architecture
 * filter, item choice, aliases, mirror comparison and mapper to the products list and the
 * image_records lookup. The last ones separate a manifest that offers nothing from one that is
 * malformed.
 */
#include <kestrovia/streamdex/streamdex_manifest.h>

#include <QString>
#include <QSysInfo>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace kv = kestrovia;
using testing::ElementsAre;
using testing::IsEmpty;

namespace
{
// Ends in a slash because image locations are this text with the item's path put straight behind
// it.
constexpr auto host = "https://images.example.invalid/releases/";

// The mapper that keeps each entry unchanged, for tests that are not about mapping.
bool keep(kv::VMImageInfo&)
{
    return true;
}

std::unique_ptr<kv::StreamdexManifest> parse(const std::string& official,
                                             const std::optional<std::string>& mirror = {},
                                             const kv::StreamdexManifest::Mapper& mapper = keep,
                                             const std::string& host_url = host)
{
    // No mirror must remain nullopt, which differs from a mirror with no products: the latter
    // leaves nothing to offer.
    std::optional<QByteArray> mirror_bytes;
    if (mirror)
        mirror_bytes = QByteArray::fromStdString(*mirror);
    return kv::StreamdexManifest::fromJson(QByteArray::fromStdString(official), mirror_bytes,
                                           host_url, mapper);
}

std::string manifest(const std::string& products)
{
    // The products text is pasted between the braces, so several products have to be joined with
    // commas by the caller.
    return R"({"updated": "Tue, 02 Jan 2024 00:00:00 +0000", "products": {)" + products + "}}";
}

// One version whose items are disk1.img with the given digest and size.
std::string disk_version(const std::string& key, const std::string& sha, const std::string& size)
{
    // The size is inserted without quotes, so the caller decides its JSON type: 100 gives a
    // number, while "12" passed with its quotes gives a string.
    return "\"" + key + R"(": {"items": {"disk1.img": {"path": "server/)" + key +
           R"(/disk1.img", "sha256": ")" + sha + R"(", "size": )" + size + "}}}";
}

std::string product(const std::string& name, const std::string& members,
                    const std::string& versions)
{
    // The members text needs at least one member and no comma at its end, since a comma follows it
    // here.
    return "\"" + name + R"(": {"arch": "amd64", )" + members + R"(, "versions": {)" + versions +
           "}}";
}

const std::string plover_members =
    R"("aliases": "22.04,plover,lts", "os": "orlena", "release": "plover",
       "release_title": "22.04 LTS", "release_codename": "Juniper Jay", "supported": true)";

// Entries are filtered by the architecture of the machine running the tests, so elsewhere the
// amd64 fixtures would yield no products. Skipping in SetUp keeps the test bodies from running.
class StreamdexManifest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (QSysInfo::currentCpuArchitecture() != "x86_64")
            GTEST_SKIP() << "the fixtures list amd64 products";
    }
};

TEST_F(StreamdexManifest, readsEveryVersionAndGivesAliasesToTheLatestOnly)
{
    const auto parsed = parse(manifest(product("com.example:22.04:amd64", plover_members,
                                               disk_version("20240101", "aaa1", "100") + "," +
                                                   disk_version("20240301", "bbb2", "200"))));

    EXPECT_EQ(parsed->updated_at, "Tue, 02 Jan 2024 00:00:00 +0000");
    // An assertion, because the references below index both entries.
    ASSERT_EQ(parsed->products.size(), 2u);
    const auto& older = parsed->products[0];
    const auto& latest = parsed->products[1];
    // Aliases go to one version of a product, so "plover" cannot mean two images; the older one is
    // still reachable by its digest.
    EXPECT_THAT(older.aliases, IsEmpty());
    EXPECT_EQ(older.version, "20240101");
    EXPECT_EQ(older.id, "aaa1");
    EXPECT_EQ(older.size, 100);
    EXPECT_THAT(latest.aliases, ElementsAre("22.04", "plover", "lts"));
    EXPECT_EQ(latest.version, "20240301");
    // The manifest says "orlena"; the first letter is raised for display.
    EXPECT_EQ(latest.os, "Orlena");
    EXPECT_EQ(latest.release, "plover");
    EXPECT_EQ(latest.release_title, "22.04 LTS");
    EXPECT_EQ(latest.release_codename, "Juniper Jay");
    EXPECT_TRUE(latest.supported);
    EXPECT_TRUE(latest.verify);
    EXPECT_EQ(latest.image_location, std::string{host} + "server/20240301/disk1.img");
    EXPECT_EQ(latest.stream_location, host);

    // The records point at the elements of products themselves, so addresses are compared, not
    // contents.
    EXPECT_EQ(parsed->image_records.at("plover"), &latest);
    EXPECT_EQ(parsed->image_records.at("aaa1"), &older);
}

TEST_F(StreamdexManifest, theLatestVersionIsTheGreatestKeyEvenWhenItHasNoImage)
{
    // Version 20240301 has no usable item and yields no entry, yet it remains the latest. The
    // aliases do not fall back to 20240101, which would otherwise pass for the current image.
    const auto parsed = parse(manifest(product("p", plover_members,
                                               disk_version("20240101", "aaa1", "100") +
                                                   R"(, "20240301": {"items": {"other": {}}})")));
    ASSERT_EQ(parsed->products.size(), 1u);
    EXPECT_THAT(parsed->products[0].aliases, IsEmpty());
}

TEST_F(StreamdexManifest, choosesTheItemByKindOfImage)
{
    // Version 1 offers all three items, 2 lacks the uefi1 one, 3 has only disk1.img and 4 only
    // img.xz. Each row of versions is used for both kinds of image.
    const auto items = [](const std::string& os)
    {
        return product("p-" + os,
                       R"("aliases": "x-)" + os + R"(", "os": ")" + os +
                           R"(", "image_type": "stable", "supported": true)",
                       R"("1": {"items": {"disk1.img": {"path": "d"}, "img.xz": {"path": "x"},
                                          "uefi1.img": {"path": "u"}}},
                          "2": {"items": {"disk1.img": {"path": "d"}, "img.xz": {"path": "x"}}},
                          "3": {"items": {"disk1.img": {"path": "d"}}},
                          "4": {"items": {"img.xz": {"path": "x"}}})");
    };
    // Eight versions give seven entries: version 4 of the generic product has nothing but the
    // compressed image and is left out.
    const auto parsed = parse(manifest(items("orlena") + "," + items("orlena-core")));

    std::vector<std::string> chosen;
    for (const auto& info : parsed->products)
        chosen.push_back(info.image_location.substr(std::string{host}.size()));
    // The generic images never use the compressed one; the core ones prefer it to disk1.img.
    EXPECT_THAT(chosen, ElementsAre("u", "d", "d", "u", "x", "d", "x"));
}

TEST_F(StreamdexManifest, keepsOnlyProductsForThisArchitecture)
{
    // The manifest's own name for the architecture has to match: "x86_64" is refused although it
    // is the same processor as "amd64", and a product without "arch" is dropped too.
    const auto parsed = parse(manifest(
        R"("x86": {"arch": "x86_64", "aliases": "a", "supported": true,
                   "versions": {"1": {"items": {"disk1.img": {"path": "a"}}}}},
           "none": {"aliases": "b", "supported": true,
                    "versions": {"1": {"items": {"disk1.img": {"path": "b"}}}}},
           "arm": {"arch": "arm64", "aliases": "c", "supported": true,
                   "versions": {"1": {"items": {"disk1.img": {"path": "c"}}}}},
           "amd": {"arch": "amd64", "aliases": "d", "supported": true,
                   "versions": {"1": {"items": {"disk1.img": {"path": "d"}}}}})"));
    ASSERT_EQ(parsed->products.size(), 1u);
    EXPECT_THAT(parsed->products[0].aliases, ElementsAre("d"));
    EXPECT_EQ(kv::manifest_arch_name("x86_64"), "amd64");
    EXPECT_EQ(kv::manifest_arch_name("power64le"), "ppc64el");
    // A name without a translation comes back unchanged.
    EXPECT_EQ(kv::manifest_arch_name("riscv64"), "riscv64");
}

TEST_F(StreamdexManifest, decidesWhatIsSupported)
{
    struct Case
    {
        const char* members;
        bool supported;
    };
    // A missing flag counts as false. The "devel" alias outweighs an explicit false, and a stable
    // image type helps only the core images.
    for (const auto& [members, supported] : {
             Case{R"("aliases": "a", "supported": true)", true},
             Case{R"("aliases": "a", "supported": false)", false},
             Case{R"("aliases": "a")", false},
             Case{R"("aliases": "x,devel", "supported": false)", true},
             Case{R"("aliases": "a", "os": "orlena-core", "image_type": "stable")", true},
             Case{R"("aliases": "a", "os": "orlena-core", "image_type": "daily")", false},
             Case{R"("aliases": "a", "os": "orlena", "image_type": "stable")", false},
         })
    {
        const auto parsed = parse(manifest(product("p", members, disk_version("1", "s", "1"))));
        EXPECT_EQ(parsed->products.at(0).supported, supported) << members;
    }
}

TEST_F(StreamdexManifest, readsImagesOfTwoGibibytesAndMore)
{
    const auto parsed =
        parse(manifest(product("p", plover_members,
                               disk_version("1", "s", "3000000000") + "," +
                                   R"("2": {"items": {"disk1.img": {"path": "x"}}})")));
    // 3000000000 is beyond 2147483647, the largest 32-bit signed value, so a narrower size would
    // fail here.
    EXPECT_EQ(parsed->products.at(0).size, 3000000000);
    // A missing size is -1, which cannot be confused with a real size, and a missing digest is an
    // empty id.
    EXPECT_EQ(parsed->products.at(1).size, -1);
    EXPECT_EQ(parsed->products.at(1).id, "");
}

TEST_F(StreamdexManifest, aProductWithoutAliasesHasNone)
{
    const auto parsed =
        parse(manifest(product("p", R"("supported": true)", disk_version("1", "s", "1"))));
    EXPECT_THAT(parsed->products.at(0).aliases, IsEmpty());
    // Missing aliases must not leave an empty name in the lookup.
    EXPECT_EQ(parsed->image_records.count(""), 0u);
}

TEST_F(StreamdexManifest, aSharedAliasNamesTheLaterProduct)
{
    // Version "1" is the latest of each product, so both receive their aliases and compete for
    // "shared".
    const auto parsed =
        parse(manifest(product("first", R"("aliases": "shared,one", "supported": true)",
                               disk_version("1", "s1", "1")) +
                       "," +
                       product("second", R"("aliases": "two,shared", "supported": true)",
                               disk_version("1", "s2", "1"))));
    // The later product takes over only the shared name; "one" still leads to the first.
    EXPECT_EQ(parsed->image_records.at("shared")->id, "s2");
    EXPECT_EQ(parsed->image_records.at("one")->id, "s1");
}

TEST_F(StreamdexManifest, aMirrorContributesOnlyWhatEqualsTheOfficialManifest)
{
    const auto official =
        manifest(product("p", plover_members,
                         disk_version("1", "s1", "1") + "," + disk_version("2", "s2", "2") + "," +
                             disk_version("3", "s3", "3")));
    // Compared with the official manifest, versions 1 and 3 are equal, 2 has another digest, and 4
    // and the second product exist only here.
    const auto mirror = manifest(
        product("p", plover_members,
                disk_version("1", "s1", "1") + "," + disk_version("2", "tampered", "2") + "," +
                    disk_version("3", "s3", "3") + "," + disk_version("4", "s4", "4")) +
        "," +
        product("mirror-only", R"("aliases": "m", "supported": true)",
                disk_version("1", "m1", "1")));
    const std::string mirror_host = "https://mirror.example.invalid/releases/";

    const auto parsed = parse(official, mirror, keep, mirror_host);
    std::vector<std::string> ids;
    for (const auto& info : parsed->products)
        ids.push_back(info.id);
    // The altered version is dropped on its own, without refusing the rest of the mirror.
    EXPECT_THAT(ids, ElementsAre("s1", "s3"));
    // The images are fetched from the mirror's host, even though the official manifest decides
    // which of them count.
    EXPECT_EQ(parsed->products[0].image_location, mirror_host + "server/1/disk1.img");
    // The aliases belong to the mirror's latest version, which the official one lacks.
    EXPECT_THAT(parsed->products[1].aliases, IsEmpty());
}

TEST_F(StreamdexManifest, theMapperMayRewriteOrDropEntries)
{
    const auto official = manifest(product(
        "p", plover_members, disk_version("1", "s1", "1") + "," + disk_version("2", "s2", "2")));
    // The mapper receives each entry by reference: its changes are kept, and returning false drops
    // the entry. Of s1 and s2 only the second stays, renamed.
    const auto parsed = parse(official, std::nullopt,
                              [](kv::VMImageInfo& info)
                              {
                                  info.release = "renamed";
                                  return info.id != "s1";
                              });
    ASSERT_EQ(parsed->products.size(), 1u);
    EXPECT_EQ(parsed->products[0].release, "renamed");

    try
    {
        // Dropping everything ends like a manifest without supported products.
        parse(official, std::nullopt, [](kv::VMImageInfo&) { return false; });
        FAIL() << "no exception";
    }
    catch (const kv::EmptyManifestException& e)
    {
        EXPECT_STREQ(e.what(), "No supported products found.");
    }

    // Not derived from std::exception, so it shows that even a foreign type thrown by the mapper
    // reaches the caller.
    struct MapperError
    {
    };
    EXPECT_THROW(
        parse(official, std::nullopt, [](kv::VMImageInfo&) -> bool { throw MapperError{}; }),
        MapperError);
    // A standard exception from the mapper must also arrive as its own type and not be taken for a
    // malformed manifest.
    EXPECT_THROW(parse(official, std::nullopt,
                       [](kv::VMImageInfo&) -> bool { throw std::invalid_argument{"mine"}; }),
                 std::invalid_argument);
}

TEST_F(StreamdexManifest, refusesManifestsThatOfferNothing)
{
    struct Case
    {
        std::string official;
        std::optional<std::string> mirror;
        const char* message;
        bool empty; // EmptyManifestException rather than only GenericManifestException
    };
    const auto usable = manifest(product("p", plover_members, disk_version("1", "s", "1")));
    const auto elsewhere = manifest(
        R"("p": {"arch": "arm64", "versions": {"1": {"items": {"disk1.img": {"path": "a"}}}}})");
    // An official manifest without products is refused whether or not a mirror is given. Once it
    // has some, finding none that can be offered is the empty case: a foreign architecture, a
    // mirror without products, or a product without versions.
    for (const auto& [official, mirror, message, empty] : {
             Case{R"({"products": {}})", std::nullopt, "No products found", false},
             Case{R"({"products": {}})", usable, "No products found", false},
             Case{elsewhere, std::nullopt, "No supported products found.", true},
             Case{usable, std::string{R"({"products": {}})"}, "No supported products found.", true},
             Case{manifest(product("p", plover_members, "")), std::nullopt,
                  "No supported products found.", true},
         })
    {
        try
        {
            parse(official, mirror);
            ADD_FAILURE() << "accepted " << official;
        }
        catch (const kv::GenericManifestException& e)
        {
            EXPECT_STREQ(e.what(), message) << official;
            // The handler catches both types through the base class, so the cast is needed to tell
            // which was thrown.
            EXPECT_EQ(dynamic_cast<const kv::EmptyManifestException*>(&e) != nullptr, empty);
        }
    }
}

TEST_F(StreamdexManifest, malformedManifestsAreRejectedWhole)
{
    const auto usable = manifest(product("p", plover_members, disk_version("1", "s", "1")));
    // Each row has one defect, in the official text or in the mirror. Most sit in a single
    // product, version or item, and still the whole manifest is refused instead of that entry
    // being skipped. An item without "path" counts, as do a size given as a string and one with a
    // fraction.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"not json", std::nullopt},
        {"[1, 2]", std::nullopt},
        {R"({"updated": "x"})", std::nullopt},
        {R"({"products": []})", std::nullopt},
        {usable, std::string{"{"}},
        {usable, std::string{R"({"products": 3})"}},
        {manifest(R"("p": "not an object")"), std::nullopt},
        {manifest(
             product("p", R"("aliases": "a", "supported": "yes")", disk_version("1", "s", "1"))),
         std::nullopt},
        {manifest(product("p", R"("aliases": ["a"])", disk_version("1", "s", "1"))), std::nullopt},
        {manifest(product("p", plover_members, R"("1": "not an object")")), std::nullopt},
        {manifest(product("p", plover_members, R"("1": {"items": {"disk1.img": {"sha256": "s"}}})")),
         std::nullopt},
        {manifest(product("p", plover_members, R"("1": {"items": {"disk1.img": "x"}})")),
         std::nullopt},
        {manifest(product("p", plover_members, disk_version("1", "s", "\"12\""))), std::nullopt},
        {manifest(product("p", plover_members, disk_version("1", "s", "1.5"))), std::nullopt},
    };
    for (const auto& [official, mirror] : cases)
    {
        try
        {
            parse(official, mirror);
            // A recorded failure, not an exception, so the handlers below do not catch it.
            ADD_FAILURE() << "accepted " << official;
        }
        catch (const kv::EmptyManifestException& e)
        {
            ADD_FAILURE() << "reported as empty: " << official;
        }
        catch (const kv::GenericManifestException& e)
        {
            EXPECT_STRNE(e.what(), "") << official;
        }
    }
}

TEST_F(StreamdexManifest, anUpdateStampOfAnotherTypeIsKeptAsItsJsonText)
{
    // Written out by hand because manifest() has a fixed string as its stamp.
    const auto parsed = parse(R"({"updated": 20240102, "products": {)" +
                              product("p", plover_members, disk_version("1", "s", "1")) + "}}");
    EXPECT_EQ(parsed->updated_at, "20240102");
}
} // namespace
