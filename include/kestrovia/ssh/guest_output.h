// How much of what a guest writes the daemon keeps: the guest is not ours, and a command's output
// (or what its start-up files print first) may be of any size. Both streams are read while
// either is awaited (a command's own channel keeps what comes while its exit status is awaited,
// bounded by the channel's window, for its reader: an SFTP session serves it), a query shell's
// greeting is not kept at all, and the texts that a guest gives for `info` and `list` reach the
// reply as valid UTF-8 of at most 1 KiB each (utils::valid_utf8).
#pragma once

#include <cstddef>

namespace kestrovia
{
// Of each stream of one command, the first bytes kept: far more than any answer that a command
// of ours asks for. What a guest writes beyond it is read and dropped.
inline constexpr std::size_t guest_output_limit = 1024 * 1024;
} // namespace kestrovia
