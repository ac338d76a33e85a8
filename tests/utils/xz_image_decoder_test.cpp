#include "support/temp_dir.h"

#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/xz_image_decoder.h>

#include <QProcess>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <random>
#include <sys/stat.h>

namespace fs = std::filesystem;
using kestrovia::XzImageDecoder;
using ScratchDir = kestrovia::test::TempDir;
using namespace testing;

namespace
{
std::string read(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

void write(const fs::path& path, const std::string& content)
{
    std::ofstream{path, std::ios::binary} << content;
}

// The output file as its caller makes it: created (or truncated) and kept open for the decoder;
// the descriptor is -1 where it cannot be made.
std::unique_ptr<kestrovia::NamedFd> output(const fs::path& path)
{
    return std::make_unique<kestrovia::NamedFd>(
        path, ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

// Half random (so the compressed file spans several reads), half compressible.
std::string image_content(std::size_t size, unsigned seed)
{
    std::mt19937 generator{seed};
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        content[i] = i % 2 ? static_cast<char>(generator()) : static_cast<char>(i / 4096);
    return content;
}

// Compresses `source` with the xz tool into `target`.
void xz(const fs::path& source, const fs::path& target, const QStringList& options = {})
{
    QProcess process;
    process.setStandardOutputFile(QString::fromStdString(target.string()));
    process.start("xz", options + QStringList{"-c", QString::fromStdString(source.string())});
    ASSERT_TRUE(process.waitForFinished(120000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

struct Decoded
{
    std::vector<int> percentages;
    std::vector<int> kinds;
};

Decoded decode(const fs::path& from, const fs::path& to)
{
    Decoded result;
    XzImageDecoder{}.decode_to_file(from, *output(to),
                                    [&](int kind, int percentage)
                                    {
                                        result.kinds.push_back(kind);
                                        result.percentages.push_back(percentage);
                                        return true;
                                    });
    return result;
}

void expect_failure(const fs::path& from, const fs::path& to, const std::string& message)
{
    EXPECT_THAT([&] { decode(from, to); }, ThrowsMessage<std::runtime_error>(message)) << from;
}
} // namespace

TEST(XzImageDecoder, decodesByteForByteWithRisingProgressTo100)
{
    ScratchDir dir;
    const auto content = image_content(600 * 1024, 1);
    write(dir / "image.raw", content);
    xz(dir / "image.raw", dir / "image.raw.xz");
    ASSERT_GT(fs::file_size(dir / "image.raw.xz"), 3u * 0x10000);

    const auto decoded = decode(dir / "image.raw.xz", dir / "image.img");

    EXPECT_EQ(read(dir / "image.img"), content);
    EXPECT_THAT(decoded.kinds, Each(XzImageDecoder::extract_progress));
    ASSERT_GE(decoded.percentages.size(), 4u);
    EXPECT_EQ(decoded.percentages.back(), 100);
    EXPECT_TRUE(std::is_sorted(decoded.percentages.begin(), decoded.percentages.end()));
    EXPECT_EQ(std::adjacent_find(decoded.percentages.begin(), decoded.percentages.end()),
              decoded.percentages.end());
}

TEST(XzImageDecoder, decodesEveryStreamOfAConcatenatedFile)
{
    ScratchDir dir;
    const auto first = image_content(100 * 1024, 2), second = image_content(70 * 1024, 3);
    write(dir / "a", first);
    write(dir / "b", second);
    xz(dir / "a", dir / "a.xz");
    xz(dir / "b", dir / "b.xz");
    write(dir / "both.xz", read(dir / "a.xz") + read(dir / "b.xz"));

    decode(dir / "both.xz", dir / "both");
    EXPECT_EQ(read(dir / "both"), first + second);
}

TEST(XzImageDecoder, theLargestCommonDictionaryIsAccepted)
{
    ScratchDir dir;
    const auto content = image_content(4096, 4);
    write(dir / "small", content);
    xz(dir / "small", dir / "small.xz", {"--lzma2=dict=64MiB"});
    decode(dir / "small.xz", dir / "out");
    EXPECT_EQ(read(dir / "out"), content);
}

TEST(XzImageDecoder, badInputFailsWithTheDecodersMessage)
{
    ScratchDir dir;
    write(dir / "image.raw", image_content(300 * 1024, 5));
    xz(dir / "image.raw", dir / "good.xz");
    const auto good = read(dir / "good.xz");

    write(dir / "truncated.xz", good.substr(0, good.size() / 2));
    expect_failure(dir / "truncated.xz", dir / "out", "xz file is corrupt");

    write(dir / "tail-cut.xz", good.substr(0, good.size() - 1));
    expect_failure(dir / "tail-cut.xz", dir / "out", "xz file is corrupt");

    auto damaged = good;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
    write(dir / "damaged.xz", damaged);
    expect_failure(dir / "damaged.xz", dir / "out", "xz file is corrupt");

    write(dir / "plain.img", image_content(200 * 1024, 6));
    expect_failure(dir / "plain.img", dir / "out", "not a xz file");

    write(dir / "empty.xz", "");
    expect_failure(dir / "empty.xz", dir / "out", "xz file is corrupt");

    write(dir / "small", image_content(2000, 7));
    xz(dir / "small", dir / "huge-dictionary.xz", {"--lzma2=dict=128MiB"});
    expect_failure(dir / "huge-dictionary.xz", dir / "out",
                   "xz decoder memory usage limit reached");
}

TEST(XzImageDecoder, aFileInManyBlocksDecodesByteForByteWithItsZerosLeftAsHoles)
{
    ScratchDir dir;
    // A disk image as they come: long runs of zeros around data, ending in zeros off a page.
    const std::string zeros(1 << 20, '\0');
    const auto content = zeros + zeros + image_content(1 << 20, 8) + zeros + zeros + zeros +
                         image_content(5000, 9) + zeros + std::string(123, '\0');
    write(dir / "disk.raw", content);
    // As xz writes them on several cores: blocks that say their sizes, decoded in parallel.
    xz(dir / "disk.raw", dir / "disk.raw.xz", {"-T4", "--block-size=256KiB"});

    const auto decoded = decode(dir / "disk.raw.xz", dir / "disk.img");
    EXPECT_TRUE(read(dir / "disk.img") == content);
    // Progress still follows the compressed input while the blocks are decoded in parallel.
    ASSERT_GE(decoded.percentages.size(), 4u);
    EXPECT_EQ(decoded.percentages.back(), 100);
    EXPECT_TRUE(std::is_sorted(decoded.percentages.begin(), decoded.percentages.end()));
    struct stat st
    {
    };
    ASSERT_EQ(::stat((dir / "disk.img").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, static_cast<off_t>(content.size() - (4 << 20)));

    // Two such streams in one file give both, one after the other.
    write(dir / "twice.xz", read(dir / "disk.raw.xz") + read(dir / "disk.raw.xz"));
    decode(dir / "twice.xz", dir / "twice");
    EXPECT_TRUE(read(dir / "twice") == content + content);

    // A damaged block, a file cut short or with its index damaged, and blocks whose dictionary
    // is larger than the limit, fail as a single block does.
    const auto good = read(dir / "disk.raw.xz");
    auto damaged = good;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
    auto index_damaged = good;
    index_damaged[index_damaged.size() - 20] =
        static_cast<char>(index_damaged[index_damaged.size() - 20] ^ 0x55);
    for (const auto& bad :
         {damaged, good.substr(0, good.size() / 2), good.substr(0, good.size() - 1), index_damaged})
    {
        write(dir / "bad.xz", bad);
        expect_failure(dir / "bad.xz", dir / "out", "xz file is corrupt");
    }
    xz(dir / "disk.raw", dir / "huge.xz", {"-T4", "--block-size=256KiB", "--lzma2=dict=128MiB"});
    expect_failure(dir / "huge.xz", dir / "out", "xz decoder memory usage limit reached");
}

// The threads of a file in many blocks take no more memory than the decoder is given, whatever
// the host's cores: a budget that holds a few threads' blocks gets no more threads, one that
// holds none decodes on one thread with its dictionary alone, and every budget gives the same
// image.
TEST(XzImageDecoder, threadsTakeNoMoreMemoryThanTheirBudget)
{
    ScratchDir dir;
    constexpr std::uint64_t mib = 1024 * 1024;
    const auto content = image_content(48 * mib, 11);
    write(dir / "disk.raw", content);
    // Blocks of 4 MiB over a 1 MiB dictionary: each thread holds about 7 MiB.
    xz(dir / "disk.raw", dir / "disk.raw.xz", {"-T8", "-1", "--block-size=4MiB"});

    struct Case
    {
        std::uint64_t budget;
        std::uint64_t at_most;
    };
    const Case cases[] = {
        {XzImageDecoder::threaded_memory_limit, XzImageDecoder::threaded_memory_limit},
        {20 * mib, 20 * mib},
        // Not even one thread's blocks: the one thread decodes in place.
        {1 * mib, 4 * mib},
    };
    std::vector<std::uint64_t> peaks;
    for (const auto& c : cases)
    {
        XzImageDecoder decoder{c.budget};
        decoder.decode_to_file(dir / "disk.raw.xz", *output(dir / "disk.img"), {});
        EXPECT_TRUE(read(dir / "disk.img") == content) << c.budget;
        EXPECT_LE(decoder.peak_memory(), c.at_most) << c.budget;
        EXPECT_GT(decoder.peak_memory(), 0u);
        peaks.push_back(decoder.peak_memory());
    }
    // Where there are cores for them, more threads do take the memory they are allowed.
    if (lzma_cputhreads() >= 4)
    {
        EXPECT_GT(peaks[0], 20 * mib);
        EXPECT_GT(peaks[1], 8 * mib);
    }
}

TEST(XzImageDecoder, unopenableFilesAreNamed)
{
    ScratchDir dir;
    const auto missing = dir / "missing.xz";
    expect_failure(missing, dir / "out", "failed to open " + missing.string() + " for reading");

    write(dir / "a", "data");
    xz(dir / "a", dir / "a.xz");
    const auto nowhere = dir / "no-such-dir" / "out";
    expect_failure(dir / "a.xz", nowhere, "failed to open " + nowhere.string() + " for writing");

    // Nothing but a regular file is read: a pipe with no writer would hold the decoding forever.
    ASSERT_EQ(::mkfifo((dir / "pipe.xz").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.xz");
    for (const auto* name : {"pipe.xz", "folder.xz"})
        expect_failure(dir / name, dir / "out",
                       "failed to open " + (dir / name).string() +
                           " for reading: it is not a regular file");
}

TEST(XzImageDecoder, writesTheFileItWasGivenNeverWhatItsNameNowNames)
{
    ScratchDir dir;
    const auto content = image_content(300 * 1024, 5);
    write(dir / "a", content);
    xz(dir / "a", dir / "a.xz");
    write(dir / "victim", "keep me");

    // The name is taken over after its file was made: the file moves away, a link stands in.
    const auto file = output(dir / "a.img");
    fs::rename(dir / "a.img", dir / "made.img");
    fs::create_symlink(dir / "victim", dir / "a.img");

    XzImageDecoder{}.decode_to_file(dir / "a.xz", *file, {});
    EXPECT_EQ(read(dir / "victim"), "keep me");
    EXPECT_TRUE(read(dir / "made.img") == content);
}
