// What an instance was created from, as far as snapshot descriptions need it.
#pragma once

#include <kestrovia/network_interface.h>

#include <vector>

namespace kestrovia
{
struct VirtualMachineDescription
{
    // The interfaces of an instance beyond its default one, in order.
    std::vector<NetworkInterface> extra_interfaces;
};
} // namespace kestrovia
