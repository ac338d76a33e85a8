// Hands out consecutive blocks of one prefix length from a base range, skipping blocks that the
// host already uses (Platform::subnet_used_locally). The availability zones take theirs from it.
#pragma once

#include <kestrovia/subnet.h>

#include <cstdint>

namespace kestrovia
{
class SubnetBlockAllocator
{
public:
    // Throws std::logic_error when a block cannot lie inside the base.
    SubnetBlockAllocator(const Subnet& base, Subnet::PrefixLength block_prefix_length);

    // The next block the host does not use, starting with the block that holds the base's own
    // address and wrapping around inside the base. A block is tried once: one that was in use is
    // not offered later. Throws std::invalid_argument once every block has been tried.
    Subnet next_available();

private:
    Subnet base;
    Subnet::PrefixLength block_prefix_length;
    std::uint64_t next_index = 0;
};

using SubnetAllocator = SubnetBlockAllocator;
} // namespace kestrovia
