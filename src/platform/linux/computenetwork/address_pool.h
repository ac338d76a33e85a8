// Addresses for endpoints: the lowest free host address of a network's subnet, and in user mode
// a loopback address whose port 22 is free on this host.
#pragma once

#include <kestrovia/ip_address.h>
#include <kestrovia/subnet.h>

#include <vector>

namespace kestrovia::hyperv::hcn
{
// Skips the network address, the gateway (the first host address) and the broadcast address.
// Throws ServiceFailure HCN_E_ADDR_INVALID_OR_RESERVED when none is left.
IPAddress free_subnet_address(const Subnet& subnet, const std::vector<IPAddress>& used);

// KESTROVIA_LOOPBACK_SUBNET, else 127.77.0.0/16. Throws ServiceFailure for a pool outside
// 127.0.0.0/8, where a forwarded port would be reachable from elsewhere.
Subnet loopback_pool();

// The lowest address of the pool not in `used` on which port 22 can be bound now; another
// program (another test run, say) may hold some of them.
IPAddress free_loopback_address(const Subnet& pool, const std::vector<IPAddress>& used);
} // namespace kestrovia::hyperv::hcn
