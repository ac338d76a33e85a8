// How the instances of this host's compute networks are connected: through the emulator's own
// user networking (the default: each instance reaches the host and, through the host, the outside,
// and no network of the host's), or through Linux bridges with a tap per instance (root only).
// KESTROVIA_NETWORK_MODE chooses, for networks made from then on.
#pragma once

namespace kestrovia::platform
{
enum class ComputeNetworkMode
{
    user,
    bridge,
};

// From KESTROVIA_NETWORK_MODE ("user" when unset or empty). Throws std::invalid_argument, naming
// the value, when it is neither "user" nor "bridge".
ComputeNetworkMode compute_network_mode();
} // namespace kestrovia::platform
