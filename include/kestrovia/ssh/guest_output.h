// How much of what a guest writes the daemon keeps: the guest is not ours, and a command's output
// (or what its start-up files print first) may be of any size.
#pragma once

#include <cstddef>

namespace kestrovia
{
// Of each stream of one command, the first bytes kept: far more than any answer that a command
// of ours asks for. What a guest writes beyond it is read and dropped.
inline constexpr std::size_t guest_output_limit = 1024 * 1024;
} // namespace kestrovia
