/*
 * Checks an owning wrapper around OpenSSL's in-memory BIO: what OpenSSL writes can be taken out as
 * a string, and a string can be put in for OpenSSL to read.
 */
#include <kestrovia/utils/memory_bio.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace kv = kestrovia;
using namespace testing;

TEST(MemoryBio, emptyBufferGivesEmptyString)
{
    kv::MemoryBio bio;
    EXPECT_EQ(bio.as_string(), "");
}

TEST(MemoryBio, returnsExactlyWhatOpenSslWrote)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{
        EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free};
    ASSERT_TRUE(key);
    kv::MemoryBio bio;
    ASSERT_EQ(PEM_write_bio_PUBKEY(bio.get(), key.get()), 1);
    const auto pem = bio.as_string();
    EXPECT_THAT(pem, StartsWith("-----BEGIN PUBLIC KEY-----\n"));
    EXPECT_THAT(pem, EndsWith("-----END PUBLIC KEY-----\n"));
    // The string ends with the data; no terminating NUL is counted in.
    EXPECT_EQ(pem.find('\0'), std::string::npos);

    // OpenSSL reads back what the buffer was made from.
    kv::MemoryBio input{pem};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> read{
        PEM_read_bio_PUBKEY(input.get(), nullptr, nullptr, nullptr), EVP_PKEY_free};
    ASSERT_TRUE(read);
    // EVP_PKEY_eq gives 1 only for equal keys; 0 and negative results mean different or not
    // comparable.
    EXPECT_EQ(EVP_PKEY_eq(read.get(), key.get()), 1);
}

TEST(MemoryBio, bufferMadeFromAStringGivesItBack)
{
    // Six characters, the NUL and four more: 11.
    const std::string data{"binary\0data", 11};
    kv::MemoryBio bio{data};
    EXPECT_EQ(bio.as_string(), data);
    // Taking the string empties the buffer, so a second call finds nothing.
    EXPECT_EQ(bio.as_string(), "");
}

TEST(MemoryBio, partlyReadBufferGivesTheRestWithoutZeroFill)
{
    kv::MemoryBio bio{"0123456789"};
    char head[4];
    ASSERT_EQ(BIO_read(bio.get(), head, sizeof head), 4);
    // Four of the ten bytes are gone, and the result is six long.
    EXPECT_EQ(bio.as_string(), "456789");
}

TEST(MemoryBio, movesItsOwnership)
{
    kv::MemoryBio first{"abc"};
    auto* raw = first.get();
    kv::MemoryBio second{std::move(first)};
    // The move hands over the same BIO instead of copying its content.
    EXPECT_EQ(second.get(), raw);
    EXPECT_EQ(second.as_string(), "abc");
}
