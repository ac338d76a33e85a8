// The size a disk is made or grown to: a disk holds whole sectors of 512 bytes, so a size asked
// for between two (7.3G, say) is taken up to the next one, and the record says what the disk has.
#pragma once

#include <kestrovia/utils/memory_size.h>

#include <cstdint>
#include <limits>

namespace kestrovia
{
constexpr std::int64_t disk_sector_size = 512;

// A size past the last whole sector that 64 bits count is taken down to it.
inline MemorySize in_whole_sectors(const MemorySize& size) noexcept
{
    constexpr auto max_bytes = std::numeric_limits<std::int64_t>::max();
    const auto bytes = size.in_bytes();
    if (bytes > max_bytes - (disk_sector_size - 1))
        return MemorySize::from_bytes(max_bytes / disk_sector_size * disk_sector_size);
    return MemorySize::from_bytes((bytes + disk_sector_size - 1) / disk_sector_size *
                                  disk_sector_size);
}
} // namespace kestrovia
