#include "mocks/mock_file_ops.h"
#include "support/file_text.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/backends/shared/bootquill_iso.h>

#include <QProcess>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace kv = kestrovia;
namespace fs = std::filesystem;
using namespace testing;

namespace
{
constexpr std::size_t block = 2048;

// The four files an instance's seed holds, in the order the factory adds them.
kv::BootquillIso standard_seed()
{
    kv::BootquillIso iso;
    iso.add_file("meta-data", "#bootquill-config\ninstance-id: vm1\nlocal-hostname: vm1\n"
                              "cloud-name: kestrovia\n");
    iso.add_file("vendor-data", "#bootquill-config\nusers:\n  - default\n");
    iso.add_file("user-data", "#bootquill-config\n{}\n");
    iso.add_file("network-config", "#bootquill-config\nversion: 2\n");
    return iso;
}

std::string bytes(std::initializer_list<int> values)
{
    std::string result;
    for (const auto value : values)
        result += static_cast<char>(value);
    return result;
}

std::uint32_t le32(const std::string& image, std::size_t offset)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<std::uint8_t>(image[offset + i]);
    return value;
}

std::string run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(120000)) << program.toStdString();
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput().toStdString();
}

// Rows "offset: hex" of every 16-byte row that is not all zero: a golden image that a reviewer
// can read and that a change shows row by row.
std::string hex_rows(const std::string& image)
{
    std::ostringstream out;
    for (std::size_t row = 0; row < image.size(); row += 16)
    {
        const auto chunk = image.substr(row, 16);
        if (chunk.find_first_not_of('\0') == std::string::npos)
            continue;
        out << fmt::format("{:06x}:", row);
        for (const unsigned char c : chunk)
            out << fmt::format(" {:02x}", c);
        out << '\n';
    }
    out << fmt::format("size: {}\n", image.size());
    return out.str();
}

const fs::path golden_dir =
    fs::path{KESTROVIA_SOURCE_DIR} / "tests/platform/backends/shared/golden";
} // namespace

// KESTROVIA_WRITE_GOLDEN=1 rewrites the golden file from the writer, after a deliberate change of
// the layout.
TEST(BootquillIso, standardSeedMatchesItsGoldenImage)
{
    const auto golden_path = golden_dir / "standard_seed.hex";
    if (std::getenv("KESTROVIA_WRITE_GOLDEN"))
        kv::test::write_text(golden_path, hex_rows(standard_seed().to_bytes()));
    const auto golden = kv::test::read_text(golden_path);
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(hex_rows(standard_seed().to_bytes()), golden);
}

TEST(BootquillIso, descriptorsHoldTheFixedFields)
{
    const auto image = standard_seed().to_bytes();
    const std::size_t primary = 16 * block, joliet = 17 * block, terminator = 18 * block;
    const std::string blanks32(32, ' ');
    const std::string ucs2_blank = bytes({0, 0x20});

    struct Field
    {
        std::size_t offset;
        std::string value;
    };
    const Field fields[] = {
        {primary, bytes({1}) + "CD001" + bytes({1, 0})},
        {primary + 8, blanks32},
        {primary + 40, "bqdata" + std::string(26, ' ')},
        // 23 blocks + 4 for the files, padded to the smallest image of 150 blocks
        {primary + 80, bytes({150, 0, 0, 0, 0, 0, 0, 150})},
        {primary + 120, bytes({1, 0, 0, 1, 1, 0, 0, 1, 0, 8, 8, 0})},
        {primary + 132, bytes({10, 0, 0, 0, 0, 0, 0, 10, 19, 0, 0, 0})},
        {primary + 144, std::string(12, '\0')},
        {primary + 156, bytes({34, 0, 21, 0, 0, 0, 0, 0, 0, 21, 0, 8, 0, 0, 0, 0, 8, 0})},
        {primary + 181, bytes({2, 0, 0, 1, 0, 0, 1, 1, 0})},
        {primary + 190, std::string(623, ' ')},
        {primary + 813, std::string(16, '0') + bytes({0})},
        {primary + 864, std::string(16, '0') + bytes({0, 1})},
        {joliet, bytes({2}) + "CD001" + bytes({1, 0})},
        {joliet + 40, bytes({0, 'b', 0, 'q', 0, 'd', 0, 'a', 0, 't', 0, 'a'})},
        {joliet + 52, ucs2_blank + ucs2_blank + ucs2_blank + ucs2_blank + ucs2_blank + ucs2_blank +
                          ucs2_blank + ucs2_blank + ucs2_blank + ucs2_blank},
        {joliet + 88, bytes({0x25, 0x2f, 0x45, 0})},
        {joliet + 140, bytes({20, 0, 0, 0})},
        {joliet + 158, bytes({22, 0, 0, 0, 0, 0, 0, 22})},
        {joliet + 190, bytes({0, 0x20, 0, 0x20})},
        {joliet + 809, bytes({0x20, 0, 0x20, 0, '0'})},
        {terminator, bytes({255}) + "CD001" + bytes({1, 0})},
        {19 * block, bytes({1, 0, 21, 0, 0, 0, 1, 0, 0, 0, 0})},
        {20 * block, bytes({1, 0, 22, 0, 0, 0, 1, 0, 0, 0, 0})},
    };
    for (const auto& [offset, value] : fields)
        EXPECT_EQ(image.substr(offset, value.size()), value) << "at offset " << offset;

    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ(image.substr(joliet + 8 + 2 * i, 2), ucs2_blank) << "system id pair " << i;
    EXPECT_EQ(image.substr(0, 16 * block).find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(image.substr(terminator + 7, block - 7).find_first_not_of('\0'), std::string::npos);
}

TEST(BootquillIso, directoriesListTheFilesInOrderWithCutAndUcs2Names)
{
    const auto image = standard_seed().to_bytes();

    struct Record
    {
        std::string iso_name;
        int joliet_length;
        std::uint32_t extent;
    };
    const Record expected[] = {{"META_DAT.;1", 52, 23},
                               {"VENDOR_D.;1", 56, 24},
                               {"USER_DAT.;1", 52, 25},
                               {"NETWORK_.;1", 62, 26}};
    const std::string names[] = {"meta-data", "vendor-data", "user-data", "network-config"};

    auto iso_position = 21 * block + 68;
    auto joliet_position = 22 * block + 68;
    for (std::size_t i = 0; i < std::size(expected); ++i)
    {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(static_cast<int>(image[iso_position]), 44);
        EXPECT_EQ(image.substr(iso_position + 33, 11), expected[i].iso_name);
        EXPECT_EQ(static_cast<int>(image[joliet_position]), expected[i].joliet_length);
        EXPECT_EQ(static_cast<std::size_t>(image[joliet_position + 32]), 2 * names[i].size());
        EXPECT_EQ(image[joliet_position + 33], '\0');
        EXPECT_EQ(image[joliet_position + 34], names[i][0]);
        EXPECT_EQ(le32(image, iso_position + 2), expected[i].extent);
        EXPECT_EQ(le32(image, joliet_position + 2), expected[i].extent);
        EXPECT_EQ(le32(image, joliet_position + 10), standard_seed().at(names[i]).size());
        iso_position += 44;
        joliet_position += expected[i].joliet_length;
    }
    EXPECT_EQ(image[iso_position], '\0');
    EXPECT_EQ(image[joliet_position], '\0');
}

TEST(BootquillIso, extentsAndImageSizeFollowTheContentSizes)
{
    struct Case
    {
        std::string description;
        std::vector<std::size_t> sizes;
        std::vector<std::uint32_t> extents;
        std::size_t total_blocks;
    };
    const Case cases[] = {
        {"no files", {}, {}, 23},
        {"an empty file takes no block", {0, 5}, {23, 23}, 24},
        {"an empty last file has the extent T", {5, 0}, {23, 24}, 24},
        {"a full block is followed at once", {block, 1}, {23, 24}, 25},
        {"a full last block ends the image", {1, block}, {23, 24}, 25},
        {"one byte over a block takes two", {block + 1, 1}, {23, 25}, 26},
        {"content beyond the smallest image is not padded", {200 * block}, {23}, 223},
    };
    for (const auto& [description, sizes, extents, total_blocks] : cases)
    {
        SCOPED_TRACE(description);
        kv::BootquillIso iso;
        for (std::size_t i = 0; i < sizes.size(); ++i)
            iso.add_file(fmt::format("f{}", i), std::string(sizes[i], 'x'));
        const auto image = iso.to_bytes();

        // Guests that look for the label read a fixed span from the start: a short disc is padded
        // with zeros to 300 KiB, which the volume's size counts.
        const auto image_blocks = std::max<std::size_t>(total_blocks, 150);
        ASSERT_EQ(image.size(), image_blocks * block);
        EXPECT_EQ(le32(image, 16 * block + 80), image_blocks);
        EXPECT_EQ(le32(image, 17 * block + 80), image_blocks);
        EXPECT_EQ(image.substr(total_blocks * block).find_first_not_of('\0'), std::string::npos);
        auto position = 22 * block + 68;
        for (std::size_t i = 0; i < sizes.size(); ++i)
        {
            EXPECT_EQ(le32(image, position + 2), extents[i]) << "file " << i;
            EXPECT_EQ(le32(image, position + 10), sizes[i]) << "file " << i;
            position += static_cast<unsigned char>(image[position]);
        }
        if (!sizes.empty() && sizes.back() == block)
        {
            EXPECT_EQ(image[total_blocks * block - 1], 'x');
        }
    }
}

TEST(BootquillIso, saveThenLoadGivesTheSameFilesAndTheSameBytes)
{
    kv::test::TempDir dir;
    auto original = standard_seed();
    original.add_file("meta-data", "a second file of the same name");
    original.add_file("empty", "");
    original.add_file("block", std::string(block, 'b'));
    original.save(dir / "seed.iso");

    kv::BootquillIso loaded;
    loaded.load(dir / "seed.iso");
    EXPECT_EQ(loaded.files(), original.files());
    EXPECT_EQ(loaded.at("meta-data"), original.files().front().second);

    loaded.save(dir / "again.iso");
    EXPECT_EQ(kv::test::read_text(dir / "again.iso"), kv::test::read_text(dir / "seed.iso"));
    EXPECT_EQ(kv::test::read_text(dir / "seed.iso"), original.to_bytes());
}

TEST(BootquillIso, anEmptyListIsTheSmallestImageAndLoadsEmpty)
{
    kv::test::TempDir dir;
    kv::BootquillIso{}.save(dir / "empty.iso");
    EXPECT_EQ(fs::file_size(dir / "empty.iso"), 307200u);

    kv::BootquillIso loaded;
    loaded.load(dir / "empty.iso");
    EXPECT_TRUE(loaded.files().empty());
}

TEST(BootquillIso, systemToolsReadTheImage)
{
    kv::test::TempDir dir;
    const auto iso_path = dir / "seed.iso";
    const auto seed = standard_seed();
    seed.save(iso_path);
    const auto iso = QString::fromStdString(iso_path.string());

    const auto description = run("isoinfo", {"-d", "-i", iso});
    EXPECT_THAT(description, HasSubstr("Volume id: bqdata"));
    EXPECT_THAT(description, HasSubstr("Joliet with UCS level 3 found"));

    // The guest's agent finds its seed by this label.
    EXPECT_EQ(run("blkid", {"-o", "value", "-s", "LABEL", iso}), "bqdata\n");

    const auto listing = run("isoinfo", {"-J", "-f", "-i", iso});
    EXPECT_EQ(listing, "/meta-data\n/vendor-data\n/user-data\n/network-config\n");

    const auto extracted = dir / "extracted";
    run("xorriso", {"-osirrox", "on", "-indev", iso, "-extract", "/",
                    QString::fromStdString(extracted.string())});
    for (const auto& [name, content] : seed.files())
        EXPECT_EQ(kv::test::read_text(extracted / name), content) << name;
}

TEST(BootquillIso, lookupsTakeTheFirstFileOfAName)
{
    kv::BootquillIso iso;
    iso.add_file("a", "first");
    iso.add_file("b", "other");
    iso.add_file("a", "second");

    EXPECT_TRUE(iso.contains("a"));
    EXPECT_FALSE(iso.contains("A"));
    EXPECT_EQ(iso.at("a"), "first");
    iso.at("a") = "changed";
    EXPECT_EQ(iso.files()[0].second, "changed");

    EXPECT_THAT([&] { iso.at("missing"); },
                ThrowsMessage<std::runtime_error>(
                    "Did not find the target file missing in the BootquillIso instance."));
    EXPECT_EQ(iso.files().size(), 3u);

    EXPECT_EQ(iso["new"], "");
    iso["new"] = "added";
    EXPECT_EQ(iso.files().back(), (std::pair<std::string, std::string>{"new", "added"}));

    EXPECT_TRUE(iso.erase("a"));
    EXPECT_EQ(iso.at("a"), "second");
    EXPECT_EQ(iso.files().front().first, "b");
    EXPECT_TRUE(iso.erase("a"));
    EXPECT_FALSE(iso.erase("a"));
    EXPECT_EQ(iso.files().size(), 2u);
}

TEST(BootquillIso, refusesListsTheLayoutCannotHold)
{
    kv::BootquillIso empty_name;
    empty_name.add_file("", "x");
    kv::BootquillIso long_name;
    long_name.add_file(std::string(111, 'n'), "x");
    kv::BootquillIso crowded;
    for (int i = 0; i < 30; ++i)
        crowded.add_file(fmt::format("{:030}", i), "x");

    for (const auto* iso : {&empty_name, &long_name, &crowded})
        EXPECT_THROW(iso->to_bytes(), std::runtime_error);

    kv::BootquillIso longest;
    longest.add_file(std::string(110, 'n'), "x");
    kv::test::TempDir dir;
    longest.save(dir / "longest.iso");
    kv::BootquillIso loaded;
    loaded.load(dir / "longest.iso");
    EXPECT_EQ(loaded.files(), longest.files());
}

TEST(BootquillIso, saveReplacesTheImageOnlyWhenTheNewOneIsComplete)
{
    kv::test::TempDir dir;
    const auto path = dir / "seed.iso";
    standard_seed().save(path);
    const auto before = kv::test::read_text(path);

    kv::test::ReplacedSingleton<kv::FileOps, kv::test::MockFileOps> file_ops;
    EXPECT_CALL(*file_ops, write(An<int>(), _, _))
        .WillOnce(Invoke(
            [](int, const void*, std::size_t)
            {
                errno = ENOSPC;
                return ssize_t{-1};
            }));
    kv::BootquillIso changed;
    changed.add_file("meta-data", "changed");
    EXPECT_THAT([&] { changed.save(path); },
                ThrowsMessage<std::runtime_error>(HasSubstr("No space left on device")));

    EXPECT_EQ(kv::test::read_text(path), before);
    EXPECT_EQ(std::distance(fs::directory_iterator{dir.path()}, fs::directory_iterator{}), 1);
}

TEST(BootquillIso, saveIntoAMissingDirectoryFailsToOpen)
{
    kv::test::TempDir dir;
    const auto path = dir / "missing" / "seed.iso";
    EXPECT_THAT(
        [&] { standard_seed().save(path); },
        ThrowsMessage<std::runtime_error>(
            "Failed to open file for writing during bootquill generation; path: " + path.string()));
}

TEST(BootquillIso, theSeedIsReadableByTheDaemonAlone)
{
    kv::test::TempDir dir;
    standard_seed().save(dir / "seed.iso");
    struct stat info
    {
    };
    ASSERT_EQ(stat((dir / "seed.iso").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(BootquillIso, loadReportsWhatIsWrongWithTheImage)
{
    kv::test::TempDir dir;
    const auto good = standard_seed().to_bytes();
    auto changed = [&good](std::size_t offset, std::string replacement)
    { return std::string{good}.replace(offset, replacement.size(), replacement); };

    struct Case
    {
        std::string description;
        std::string image;
        std::string error;
    };
    const Case cases[] = {
        {"too short for a Joliet descriptor", good.substr(0, 34816),
         "Can not read the next byte data from file at 34816."},
        {"the Joliet descriptor elsewhere", changed(17 * block, bytes({255})),
         "The Joliet volume descriptor is not in place."},
        {"a bad standard identifier", changed(17 * block + 1, "CD002"),
         "The Joliet descriptor is malformed."},
        {"a root record that is no directory", changed(17 * block + 156 + 25, bytes({0})),
         "The root directory record data is malformed."},
        {"a root record of the wrong length", changed(17 * block + 156, bytes({33})),
         "The root directory record data is malformed."},
        {"an odd Joliet name length", changed(22 * block + 68 + 32, bytes({17})),
         "The size of \\x00m\\x00e\\x00t\\x00a\\x00-\\x00d\\x00a\\x00t\\x00 is not even, which "
         "does not conform to u16 name format."},
        {"content past the end of the image",
         changed(22 * block + 68 + 10, bytes({0xff, 0xff, 0xff, 0x7f})),
         "Can not read 2147483647 bytes data from file at 47104."},
        {"a record shorter than its name", changed(22 * block + 68, bytes({40})),
         "The root directory record data is malformed."},
    };
    for (const auto& [description, image, error] : cases)
    {
        SCOPED_TRACE(description);
        kv::test::write_text(dir / "bad.iso", image);
        kv::BootquillIso iso;
        EXPECT_THAT([&] { iso.load(dir / "bad.iso"); }, ThrowsMessage<std::runtime_error>(error));
    }
}

TEST(BootquillIso, loadOfAMissingFileNamesThePathAndTheReason)
{
    kv::test::TempDir dir;
    kv::BootquillIso iso;
    EXPECT_THAT([&] { iso.load(dir / "absent.iso"); },
                ThrowsMessage<std::runtime_error>("\"Failed to open file \"" +
                                                  (dir / "absent.iso").string() +
                                                  "\" for reading: No such file or directory.\""));
}
