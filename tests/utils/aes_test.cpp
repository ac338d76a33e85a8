/*
 * Checks the AES helper through its shared instance: ciphertext lengths, a published CBC vector,
 * and the outcome of wrong or damaged input. Keys and IVs are byte vectors while plaintext and
 * ciphertext are strings, so two small converters bridge hex, bytes and text.
 */
#include <kestrovia/platform/utils.h>
#include <kestrovia/utils/aes.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using kestrovia::AES;
using namespace testing;

namespace
{
const AES& aes()
{
    return AES::instance();
}

// Takes two digits per byte, so "603d" gives 0x60 and 0x3d; the length must be even. std::stoi
// throws when a pair does not start with a hex digit.
std::vector<std::uint8_t> bytes_from_hex(const std::string& hex)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string as_text(const std::vector<std::uint8_t>& data)
{
    // Building from a range keeps zero bytes, which a C string would end at.
    return {data.begin(), data.end()};
}
} // namespace

TEST(AESTest, sizesAndRoundTrips)
{
    EXPECT_EQ(aes().key_size(), 32);
    EXPECT_EQ(aes().block_size(), 16);
    const auto key = kestrovia::Utils::instance().generate_random_bytes(32);
    const auto iv = kestrovia::Utils::instance().generate_random_bytes(16);

    // Padding adds 1 to 16 bytes, so the ciphertext has length / 16 * 16 + 16 bytes: 15 gives 16,
    // 16 gives a whole extra block, and 1000 gives 992 + 16 = 1008.
    for (const auto& [length, encrypted] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {1000, 1008}})
    {
        const std::string plaintext(length, 'p');
        const auto ciphertext = aes().encrypt(key, iv, plaintext);
        EXPECT_EQ(ciphertext.size(), encrypted) << length;
        EXPECT_EQ(aes().decrypt(key, iv, ciphertext), plaintext) << length;
    }
}

TEST(AESTest, matchesTheStandardTestVector)
{
    // NIST SP 800-38A, F.2.5 CBC-AES256.Encrypt, first block; the second block here is the
    // PKCS#7 padding block that the helper always adds.
    const auto key =
        bytes_from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const auto iv = bytes_from_hex("000102030405060708090a0b0c0d0e0f");
    const auto plaintext = as_text(bytes_from_hex("6bc1bee22e409f96e93d7e117393172a"));
    const auto ciphertext = aes().encrypt(key, iv, plaintext);
    // Stops the test on a wrong length, before substr is used on the result.
    ASSERT_EQ(ciphertext.size(), 32u);
    EXPECT_EQ(ciphertext.substr(0, 16),
              as_text(bytes_from_hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6")));
}

TEST(AESTest, wrongKeyIvOrDamagedCiphertext)
{
    const auto key = kestrovia::Utils::instance().generate_random_bytes(32);
    const auto iv = kestrovia::Utils::instance().generate_random_bytes(16);
    const std::string plaintext = "the credentials of a share, longer than one block";
    const auto ciphertext = aes().encrypt(key, iv, plaintext);

    auto other_iv = iv;
    other_iv[0] ^= 0xff;
    // CBC mixes the IV into the first block alone, so the other blocks, with the padding at the
    // end, still decrypt and no exception is thrown.
    const auto with_other_iv = aes().decrypt(key, other_iv, ciphertext);
    EXPECT_NE(with_other_iv.substr(0, 16), plaintext.substr(0, 16));
    EXPECT_EQ(with_other_iv.substr(16), plaintext.substr(16));

    // A wrong key passes the padding check now and then (about 1 in 256), and then gives other
    // bytes; eight different keys make sure that most are refused.
    int refused = 0;
    // Starts at 1, because XOR with 0 would leave the right key in place.
    for (std::uint8_t i = 1; i <= 8; ++i)
    {
        auto other_key = key;
        other_key[5] ^= i;
        try
        {
            EXPECT_NE(aes().decrypt(other_key, iv, ciphertext), plaintext);
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "EVP_DecryptFinal_ex failed");
            ++refused;
        }
    }
    // Allows two chance passes out of eight; with random keys, three or more would come up about 3
    // times in a million runs.
    EXPECT_GE(refused, 6);

    // 20 bytes are one block and a quarter, which the final step refuses even with the right key.
    EXPECT_THAT([&] { aes().decrypt(key, iv, ciphertext.substr(0, 20)); },
                ThrowsMessage<std::runtime_error>("EVP_DecryptFinal_ex failed"));

    // Wrong key and IV lengths give std::invalid_argument, a different type from the
    // std::runtime_error of a failed decryption.
    EXPECT_THROW(aes().encrypt({1, 2, 3}, iv, plaintext), std::invalid_argument);
    EXPECT_THROW(aes().decrypt(key, {1, 2}, ciphertext), std::invalid_argument);
}
