// What the host can give one instance at most: its CPU count and its physical memory. A request
// beyond them is refused where it is made (a launch, a change of an instance's settings), with
// the limit named, rather than failing when the instance starts.
#pragma once

#include <kestrovia/utils/memory_size.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kestrovia::platform
{
// "CPUs more than the host's N not allowed" when `cpus` exceeds the host's CPU count; nothing
// when the host can give them.
std::optional<std::string> cpus_beyond_host(std::int64_t cpus);

// "Memory more than the host's SIZE not allowed" when `memory` exceeds the host's physical
// memory; nothing when the host can give it or its memory is unknown.
std::optional<std::string> memory_beyond_host(const MemorySize& memory);
} // namespace kestrovia::platform
