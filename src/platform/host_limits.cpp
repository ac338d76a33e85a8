/*
 * Compares a requested CPU count or memory size with what the platform reports for the host,
 * answering nothing when the request fits and a message when it does not.
 */
#include <kestrovia/platform/host_limits.h>
#include <kestrovia/platform/platform.h>

#include <fmt/format.h>

namespace kestrovia::platform
{
std::optional<std::string> cpus_beyond_host(std::int64_t cpus)
{
    const auto host = Platform::instance().host_cpu_count();
    if (cpus <= static_cast<std::int64_t>(host))
        return std::nullopt;
    return fmt::format("CPUs more than the host's {} not allowed", host);
}

std::optional<std::string> memory_beyond_host(const MemorySize& memory)
{
    const auto host = Platform::instance().host_memory_bytes();
    // A host size of zero sets no limit. The sign is tested before the cast, since a negative size
    // would turn into a huge unsigned one.
    if (host == 0 || memory.in_bytes() <= 0 ||
        static_cast<std::uint64_t>(memory.in_bytes()) <= host)
        return std::nullopt;
    const auto size = MemorySize::from_bytes(static_cast<std::int64_t>(host));
    return fmt::format("Memory more than the host's {} not allowed", size.human_readable());
}
} // namespace kestrovia::platform
