// The checks that a create or launch request passes on the daemon's event loop before any work
// starts: the image, the sizes, the name, the zone and the networks. Problems with the sizes, the
// name, the zone's availability and the networks are gathered as codes, so that one answer names
// them all; an unknown image or zone and unusable network settings throw.
#pragma once

#include "daemon_calls.h"

#include <kestrovia/network_interface.h>
#include <kestrovia/rpc/kestrovia.pb.h>

#include <string>
#include <vector>

namespace kestrovia
{
struct DaemonConfig;
class VMImageVault;
class VirtualMachineFactory;

// Throws ImageNotFoundException when an alias image is unknown to every remote that may serve
// it; files and HTTP images are not looked up.
void check_image_is_known(const LaunchRequest& request, const VMImageVault& vault);

// The accepted network options as interfaces, in request order; networks that need the user's
// permission to be bridged are appended to `nets_need_bridging`, bad names and MAC addresses
// add INVALID_NETWORK to `errors`.
std::vector<NetworkInterface>
validate_extra_interfaces(const LaunchRequest& request, const VirtualMachineFactory& factory,
                          std::vector<std::string>& nets_need_bridging, LaunchError& errors);

// Whether the guest of the image (on the remote, when one is named) configures extra network
// interfaces by itself; the oldest releases do not.
bool automatic_network_configuration_available(const std::string& image, const std::string& remote);

LaunchArguments validate_create_arguments(const LaunchRequest& request, const DaemonConfig& config);
} // namespace kestrovia
