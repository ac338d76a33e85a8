/*
 * Hands out equal-sized blocks of a base subnet, one per call, passing over those the platform
 * reports as used locally. The constructor refuses a block size of which the base holds none. The
 * search index is a member that only moves forward, so an index is tried once and an exhausted
 * allocator throws again on further calls.
 */
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/subnet_block_allocator.h>

#include <fmt/format.h>

#include <stdexcept>

namespace kestrovia
{
SubnetBlockAllocator::SubnetBlockAllocator(const Subnet& base,
                                           Subnet::PrefixLength block_prefix_length)
    : base{base}, block_prefix_length{block_prefix_length}
{
    if (base.size(block_prefix_length) == 0)
        throw std::logic_error(fmt::format(
            "A subnet with prefix length {} cannot be contained by {}", block_prefix_length, base));
}

Subnet SubnetBlockAllocator::next_available()
{
    // All of it in 32-bit arithmetic, wrapping.
    const auto blocks = base.size(block_prefix_length);
    const auto network = base.network_address().as_uint32();
    const auto first = base.address().as_uint32() & Subnet::mask(block_prefix_length).as_uint32();
    const auto block_size =
        static_cast<std::uint32_t>(std::uint64_t{1} << (32 - block_prefix_length));
    const auto host_part = ~base.mask().as_uint32();

    while (next_index < blocks)
    {
        const auto offset = first - network + static_cast<std::uint32_t>(next_index) * block_size;
        const Subnet candidate{IPAddress{network + (offset & host_part)}, block_prefix_length};
        // Used up whether or not the block is free.
        ++next_index;
        if (!platform::Platform::instance().subnet_used_locally(candidate))
            return candidate;
    }
    throw std::invalid_argument(fmt::format("{} is greater than the largest subnet block index {}",
                                            next_index, blocks - 1));
}
} // namespace kestrovia
