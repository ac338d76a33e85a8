/*
 * Reads the compute network mode from the environment; an unset or empty variable means user mode.
 */
#include <kestrovia/platform/compute_network_mode.h>

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kestrovia::platform
{
ComputeNetworkMode compute_network_mode()
{
    const char* configured = std::getenv("KESTROVIA_NETWORK_MODE");
    const std::string mode = configured ? configured : "";
    if (mode.empty() || mode == "user")
        return ComputeNetworkMode::user;
    if (mode == "bridge")
        return ComputeNetworkMode::bridge;
    // The match is exact, so "Bridge" ends here too, rather than falling back to user mode
    // unnoticed.
    throw std::invalid_argument{
        fmt::format("KESTROVIA_NETWORK_MODE is \"{}\"; it can be \"user\" or \"bridge\"", mode)};
}
} // namespace kestrovia::platform
