/*
 * Checks that byte counts are rounded up to multiples of 512, or down where rounding up would
 * overflow.
 */
#include <kestrovia/utils/disk_size.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace kv = kestrovia;

TEST(DiskSize, sizesAreTakenUpToWholeSectors)
{
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // max - 510 is one byte past the last whole sector, so it comes down to max - 511.
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases{
        {0, 0},
        {1, 512},
        {512, 512},
        {513, 1024},
        {5690831667, 5690831872}, // 5.3G
        {max - 510, max / 512 * 512},
        {max, max / 512 * 512},
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(kv::in_whole_sectors(kv::MemorySize::from_bytes(bytes)).in_bytes(), expected)
            << bytes;
}
