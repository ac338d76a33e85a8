/*
 * Pins how size texts become byte counts, which texts are refused, and how counts are rendered,
 * converted and compared. Parsing is checked through both the free function and the class, which
 * must agree. Units are binary however they are spelled: K, kb and KiB each mean 1024.
 */
#include <kestrovia/utils/memory_size.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kv = kestrovia;
using namespace testing;

TEST(MemorySize, parsesSizeTexts)
{
    // Fractions of a byte are cut, not rounded: 1.05M is 1101004.8 bytes and gives 1101004. The
    // arithmetic has to be exact near the top: 8589934591.99999999999G lies about 0.01 byte below
    // 2^63 and must give 2^63 - 1, where a double would round up to 2^63.
    const std::vector<std::pair<std::string, std::int64_t>> cases{
        {"0", 0},
        {"0B", 0},
        {"0b", 0},
        {"1234B", 1234},
        {"42MiB", 44040192},
        {"0.5G", 536870912},
        {"1.5k", 1536},
        {"10gb", 10737418240},
        {"10GB", 10737418240},
        {" \t7 ", 7},
        {"00012M", 12582912},
        {"1KiB", 1024},
        {"1K", 1024},
        {"1kb", 1024},
        {"1.50K", 1536},
        {"1.05M", 1101004},
        {"1.1G", 1181116006},
        {"2.999K", 3070},
        {"0.1K", 102},
        {"0.0001K", 0},
        {"1.0000000001G", 1073741824},
        {"0.123456789012G", 132560717},
        {"8589934591.99999999999G", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"8589934591G", 9223372035781033984},
    };
    for (const auto& [text, bytes] : cases)
    {
        EXPECT_EQ(kv::in_bytes(text), bytes) << text;
        EXPECT_EQ(kv::MemorySize{text}.in_bytes(), bytes) << text;
    }
}

TEST(MemorySize, rejectsTextsThatAreNotSizes)
{
    // 8589934592G and 8796093022208M are both exactly 2^63, one more than the largest count.
    // 1.1234567890123456789012K is only about 1150 bytes, so its long fraction, not its size, gets
    // it refused.
    const std::vector<std::string> cases{
        "", "1.5", "1.5B", "-1G", "1 G", "1T", "1,5G", "G", "1.G", ".5G", "1GiBB", "1Gi", "0x10",
        // Counts that do not fit 64 signed bits are refused, not wrapped.
        "9223372036854775808", "99999999999999999999", "8589934592G", "8796093022208M",
        "8589934591.99999999999999999G", "1.1234567890123456789012K",
        // Far too long to be any size: refused before it is matched, which would recurse once
        // per character.
        std::string(1 << 20, '1'), std::string(1 << 20, ' ') + "1G"};
    for (const auto& text : cases)
    {
        try
        {
            kv::MemorySize{text};
            ADD_FAILURE() << "accepted '" << text << "'";
        }
        catch (const kv::InvalidMemorySizeException& e)
        {
            // The message repeats the refused text unchanged, even the empty one and the megabyte
            // of digits.
            EXPECT_EQ(e.what(), text + " is not a valid memory size - need a non-negative integer "
                                       "(in base 10) or a decimal followed by K, M, or G (e.g. "
                                       "1234B, 42MiB, 0.5G)");
        }
    }
}

TEST(MemorySize, rendersWithBinaryUnits)
{
    struct Case
    {
        std::int64_t bytes;
        unsigned precision;
        bool trim;
        std::string text;
    };
    // The quotient is rounded to the precision: 1536 at precision 0 is 1.5 and prints as 2.
    // Trimming turns 1.50 into 1.5 and 1.00 into 1.
    const std::vector<Case> cases{
        {0, 1, false, "0B"},
        {1023, 1, false, "1023B"},
        {1024, 1, false, "1.0KiB"},
        {1048575, 1, false, "1024.0KiB"},
        {1073741823, 1, false, "1.0GiB"},
        {5368709120, 1, false, "5.0GiB"},
        {1536, 2, true, "1.5KiB"},
        {1073741824, 2, true, "1GiB"},
        {1536, 0, false, "2KiB"},
        {-5, 1, false, "-5B"},
        {1101004, 3, false, "1.050MiB"},
        {std::numeric_limits<std::int64_t>::max(), 1, false, "8589934592.0GiB"},
    };
    for (const auto& [bytes, precision, trim, text] : cases)
        EXPECT_EQ(kv::MemorySize::from_bytes(bytes).human_readable(precision, trim), text) << bytes;
    // The defaults are one decimal and no trimming.
    EXPECT_EQ(kv::MemorySize{"1G"}.human_readable(), "1.0GiB");
}

TEST(MemorySize, convertsAndCompares)
{
    EXPECT_EQ(kv::MemorySize{}.in_bytes(), 0);
    EXPECT_EQ(kv::MemorySize::from_bytes(1101004).in_megabytes(), 1);
    EXPECT_EQ(kv::MemorySize::from_bytes(1073741823).in_gigabytes(), 0);
    EXPECT_EQ(kv::MemorySize{"3G"}.in_gigabytes(), 3);
    EXPECT_EQ(kv::MemorySize{"2.5K"}.in_kilobytes(), 2);
    // -1.5 goes toward zero, to -1; a shift or a floor would give -2.
    EXPECT_EQ(kv::MemorySize::from_bytes(-1536).in_kilobytes(), -1);

    // Comparison goes by byte count, so the unit a size was written in does not matter.
    EXPECT_EQ(kv::MemorySize{"1G"}, kv::MemorySize{"1024M"});
    EXPECT_LT(kv::MemorySize{"512M"}, kv::MemorySize{"1G"});
    EXPECT_GT(kv::MemorySize{"1.5G"}, kv::MemorySize{"1G"});
}
