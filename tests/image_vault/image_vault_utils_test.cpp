/*
 * Checks the vault's file helpers on real files in temporary directories: copying, hashing,
 * comparing digests, extracting, and mapping remotes to hosts. Expected digests mostly come from a
 * single OpenSSL call over the whole text, a separate route from the file and stream hashing under
 * test. The extraction tests pass in either a lambda or an XzImageDecoder, then look at which
 * files exist afterwards and what they hold, because the fate of the source matters as much as the
 * decoded bytes.
 */
#include "image_vault/image_files.h"
#include "mocks/mock_vm_image_host.h"
#include "support/temp_dir.h"

#include <kestrovia/image_vault/image_vault_utils.h>
#include <kestrovia/utils/xz_image_decoder.h>

#include <QProcess>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <streambuf>

namespace fs = std::filesystem;
namespace kv = kestrovia;
namespace kt = kestrovia::test;
using kt::read_file;
using kt::write_fd;
using kt::write_file;
using kv::HashAlgorithm;
using testing::Return;

namespace
{
const auto& utils()
{
    return kv::ImageVaultUtils::instance();
}

// The digest of the whole text in one call, as a reference.
std::string one_shot_digest(const std::string& data, const EVP_MD* md)
{
    // EVP_MAX_MD_SIZE has room for the largest digest OpenSSL makes, so one buffer serves both
    // SHA-256 (32 bytes) and SHA-512 (64 bytes). Only the first `length` bytes are filled in and
    // may be read.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr);
    std::string hex;
    // Two digits per byte keep leading zeros: byte 10 becomes "0a", and a SHA-256 digest is 64
    // characters long.
    for (unsigned i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// A stream whose reads fail hard after `good` bytes.
class FailingBuffer : public std::streambuf
{
public:
    explicit FailingBuffer(std::size_t good) : data(good, 'x')
    {
        // The read area points into this object's own string, so the good bytes are served without
        // a call to underflow().
        setg(data.data(), data.data(), data.data() + data.size());
    }

protected:
    // Reached once the good bytes are used up. An istream catches this exception and sets badbit,
    // and passes it on only if its exception mask asks for that, so the reader meets a bad stream
    // rather than an ordinary end of file.
    int_type underflow() override { throw std::ios_base::failure{"device gone"}; }

private:
    std::string data;
};
} // namespace

TEST(ImageVaultUtils, copiesIntoADirectoryUnderTheSameName)
{
    kt::TempDir dir;
    fs::create_directories(dir / "a/b");
    fs::create_directories(dir / "d");
    write_file(dir / "a/b/image.img", "content");

    const auto copy = utils().copy_to_directory(dir / "a/b/image.img", dir / "d");
    EXPECT_EQ(copy, dir / "d/image.img");
    EXPECT_EQ(read_file(copy), "content");
    // An existing copy is never overwritten.
    EXPECT_THROW(utils().copy_to_directory(dir / "a/b/image.img", dir / "d"), fs::filesystem_error);

    // An empty source is no error and gives an empty path back, unlike the missing file below,
    // which throws.
    EXPECT_EQ(utils().copy_to_directory({}, dir / "d"), fs::path{});
    try
    {
        utils().copy_to_directory(dir / "nothing.img", dir / "d");
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string{e.what()}, "File " + (dir / "nothing.img").string() + " not found");
    }
}

TEST(ImageVaultUtils, hashesWholeFilesAcrossBlockBoundaries)
{
    kt::TempDir dir;
    // The sizes lie on both sides of a multiple of 8192: nothing, one byte, one short, exact, one
    // over, and three full blocks with a tail of 5 (24581 bytes).
    for (const std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 3u * 8192u + 5u})
    {
        std::string data(size, '\0');
        // i * 7 alone repeats every 256 bytes, which would make all 8192-byte blocks equal and
        // hide a block hashed twice or out of order. Adding i / 8192 tells them apart: byte 0 is
        // 0, byte 8192 is 1.
        for (std::size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>(i * 7 + i / 8192);
        const auto file = dir / ("f" + std::to_string(size));
        write_file(file, data);

        EXPECT_EQ(utils().hash_file(file, HashAlgorithm::sha256),
                  one_shot_digest(data, EVP_sha256()))
            << size;
        EXPECT_EQ(utils().hash_file(file, HashAlgorithm::sha512),
                  one_shot_digest(data, EVP_sha512()))
            << size;
    }
    // The file of size 0 from the loop, checked against the well-known SHA-256 of no input, so
    // that this result does not depend on one_shot_digest.
    EXPECT_EQ(utils().hash_file(dir / "f0", HashAlgorithm::sha256),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ImageVaultUtils, hashesTheRestOfAStream)
{
    std::istringstream stream{"skipped:abc"};
    // Drops the 8 characters of "skipped:". The digest expected below is that of "abc" alone, so
    // hashing has to start at the current position and must not rewind.
    stream.ignore(8);
    EXPECT_EQ(utils().hash_stream(stream, HashAlgorithm::sha256),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(stream.eof());
}

TEST(ImageVaultUtils, reportsHashFailures)
{
    // The failure comes after 100 readable bytes, so a digest of just that part would be a wrong
    // answer and not a harmless one.
    FailingBuffer buffer{100};
    std::istream stream{&buffer};
    // EXPECT_THROW looks only at the type. The inner catch checks the message and throws again so
    // that the outer check still sees the exception.
    EXPECT_THROW(
        {
            try
            {
                utils().hash_stream(stream, HashAlgorithm::sha256);
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "Failed to read data from device to hash");
                throw;
            }
        },
        std::runtime_error);

    std::istringstream empty;
    try
    {
        // The stream is empty but healthy, so the error can only come from the choice of
        // algorithm.
        utils().hash_stream(empty, static_cast<HashAlgorithm>(7));
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Unsupported hash algorithm");
    }

    try
    {
        utils().hash_file("/nonexistent/file.img", HashAlgorithm::sha256);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Failed to open /nonexistent/file.img");
    }
}

TEST(ImageVaultUtils, checksDigestsInEitherForm)
{
    kt::TempDir dir;
    const auto file = dir / "image.img";
    write_file(file, "image data");
    const auto sha256 = one_shot_digest("image data", EVP_sha256());
    const auto sha512 = one_shot_digest("image data", EVP_sha512());
    const auto upper = [](std::string text)
    {
        // std::toupper is undefined for negative values other than EOF, hence the step through
        // unsigned char.
        for (auto& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };

    // The last member is the text the error message should quote as expected; it is read only for
    // rows that do not match.
    struct Case
    {
        std::string expected;
        bool matches;
        std::string shown_as_expected;
    };
    // Without a known prefix the text is compared with the SHA-256 digest. Letter case matters
    // neither in the digits nor in the prefix, and an empty text is a mismatch, not a way to skip
    // the check.
    const std::vector<Case> cases{
        {sha256, true, ""},
        {upper(sha256), true, ""},
        {"sha512:" + sha512, true, ""},
        {"SHA512:" + upper(sha512), true, ""},
        {"sha512:" + sha256, false, sha256},             // lengths differ; the prefix is not shown
        {"sha384:" + sha256, false, "sha384:" + sha256}, // taken whole as a SHA-256 digest
        {sha256.substr(1), false, sha256.substr(1)},
        {"", false, ""},
    };
    for (const auto& c : cases)
    {
        if (c.matches)
        {
            EXPECT_NO_THROW(utils().check_file_hash(file, c.expected)) << c.expected;
            continue;
        }
        try
        {
            utils().check_file_hash(file, c.expected);
            // ADD_FAILURE does not leave the function, so the remaining rows still run.
            ADD_FAILURE() << "accepted " << c.expected;
        }
        catch (const std::runtime_error& e)
        {
            // The digest reported as actual follows the prefix: "sha512:" with a SHA-256 value
            // after it still hashes the file with SHA-512.
            const auto actual = c.expected.starts_with("sha512:") ? sha512 : sha256;
            EXPECT_EQ(std::string{e.what()}, "Hash of " + file.string() +
                                                 " does not match (expected " +
                                                 c.shown_as_expected + " but got " + actual + ")");
        }
    }
}

TEST(ImageVaultUtils, extractsBesideTheSourceWithoutItsLastExtension)
{
    kt::TempDir dir;
    struct Case
    {
        const char* name;
        const char* decoded;
    };
    // Only the last extension is removed, so "archive.tar.xz" keeps its ".tar".
    for (const auto& c : {Case{"image.img.xz", "image.img"}, Case{"archive.tar.xz", "archive.tar"}})
    {
        write_file(dir / c.name, "packed");
        fs::path seen_source, seen_target;
        const auto decoded = utils().extract_file(
            dir / c.name,
            [&](const fs::path& source, const kv::NamedFd& target)
            {
                seen_source = source;
                seen_target = target.path;
                // The decoder receives an open descriptor along with the path, and its output goes
                // through the descriptor.
                write_fd(target.fd, "unpacked");
            },
            true);
        EXPECT_EQ(decoded, dir / c.decoded);
        EXPECT_EQ(read_file(decoded), "unpacked");
        EXPECT_EQ(seen_source, dir / c.name);
        EXPECT_EQ(seen_target, dir / c.decoded);
        EXPECT_FALSE(fs::exists(dir / c.name)) << "the source goes after a decoding";
    }

    write_file(dir / "kept.img.xz", "packed");
    // The last argument decides whether the source is removed. Here it is false, and the archive
    // stays although the decoder returned normally.
    utils().extract_file(
        dir / "kept.img.xz", [](const fs::path&, const kv::NamedFd&) {}, false);
    EXPECT_TRUE(fs::exists(dir / "kept.img.xz"));
}

TEST(ImageVaultUtils, aLinkPutInPlaceOfTheDecodedFileIsNeverWrittenThrough)
{
    kt::TempDir dir;
    write_file(dir / "disk.img.xz", "packed");
    write_file(dir / "victim", "keep me");
    // Left by an earlier attempt, and taken over again while the decoder runs.
    fs::create_symlink(dir / "victim", dir / "disk.img");

    utils().extract_file(
        dir / "disk.img.xz",
        [&](const fs::path&, const kv::NamedFd& target)
        {
            // The descriptor belongs to the file, not to its name. After the rename the output
            // lands in made.img, while a decoder that opened target.path again would write into
            // victim.
            fs::rename(target.path, dir / "made.img");
            fs::create_symlink(dir / "victim", target.path);
            write_fd(target.fd, "unpacked");
        },
        true);
    // Covers both links: the one present before extraction, which must not be followed when the
    // target is created, and the one put there during decoding.
    EXPECT_EQ(read_file(dir / "victim"), "keep me");
    EXPECT_EQ(read_file(dir / "made.img"), "unpacked");
}

TEST(ImageVaultUtils, keepsTheSourceWhenDecodingFails)
{
    kt::TempDir dir;
    write_file(dir / "bad.img.xz", "not xz at all");
    kv::XzImageDecoder decoder;
    std::vector<int> kinds;
    // push_back returns nothing, so the comma expression records the kind and then gives the
    // callback its return value, true.
    EXPECT_THROW(utils().extract_file(
                     dir / "bad.img.xz", [&](int kind, int) { return kinds.push_back(kind), true; },
                     true, decoder),
                 std::runtime_error);
    // Removal was asked for, but it may only follow a successful decoding; otherwise the sole copy
    // would be lost.
    EXPECT_TRUE(fs::exists(dir / "bad.img.xz"));

    // The decoded file would be the source itself: refused before the decoder runs.
    write_file(dir / "noextension", "data");
    // With no extension to strip, source and target are the same path, and opening it for output
    // would destroy the data.
    bool decoded = false;
    EXPECT_THROW(utils().extract_file(
                     dir / "noextension",
                     [&](const fs::path&, const kv::NamedFd&) { decoded = true; }, true),
                 std::runtime_error);
    EXPECT_FALSE(decoded);
    EXPECT_EQ(read_file(dir / "noextension"), "data");
}

TEST(ImageVaultUtils, decodesXzThroughTheDecoderWithProgress)
{
    kt::TempDir dir;
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(dir / "disk.img", data);
    // Needs the xz tool on the PATH. It replaces disk.img with disk.img.xz, which frees the name
    // that the decoded file takes.
    ASSERT_EQ(QProcess::execute("xz", {QString::fromStdString((dir / "disk.img").string())}), 0);

    kv::XzImageDecoder decoder;
    std::vector<std::pair<int, int>> reports;
    const auto decoded = utils().extract_file(
        dir / "disk.img.xz",
        [&](int kind, int percentage) { return reports.emplace_back(kind, percentage), true; },
        true, decoder);
    EXPECT_EQ(read_file(decoded), data);
    // An assertion that stops the test, because back() on an empty vector is undefined.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(1, 100));
}

TEST(ImageVaultUtils, mapsEachRemoteToTheLastHostThatServesIt)
{
    // ON_CALL sets an answer without demanding a call, and NiceMock keeps calls without an
    // expectation from printing warnings.
    testing::NiceMock<kt::MockVMImageHost> custom, orlena, later;
    ON_CALL(custom, supported_remotes()).WillByDefault(Return(std::vector<std::string>{""}));
    ON_CALL(orlena, supported_remotes())
        .WillByDefault(Return(std::vector<std::string>{"release", "daily"}));
    ON_CALL(later, supported_remotes()).WillByDefault(Return(std::vector<std::string>{"daily"}));

    const auto two = utils().map_hosts_by_remote({&custom, &orlena});
    EXPECT_EQ(two.size(), 3u);
    EXPECT_EQ(two.at(""), &custom);
    EXPECT_EQ(two.at("daily"), &orlena);

    const auto three = utils().map_hosts_by_remote({&custom, &orlena, &later});
    // Both orlena and later serve "daily"; later comes last in the list and wins, while "release"
    // stays with orlena.
    EXPECT_EQ(three.at("daily"), &later);
    EXPECT_EQ(three.at("release"), &orlena);
}
