#include "address_pool.h"

#include <kestrovia/platform/linux/compute/service_codes.h>
#include <kestrovia/platform/linux/compute/service_failure.h>
#include <kestrovia/utils/unique_fd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kestrovia::hyperv::hcn
{
namespace
{
bool in_use(const std::vector<IPAddress>& used, IPAddress address)
{
    return std::find(used.begin(), used.end(), address) != used.end();
}

// Whether port 22 of the address is free. A caller that may not bind it at all learns so.
bool ssh_port_free(IPAddress address)
{
    const utils::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in socket_address{};
    socket_address.sin_family = AF_INET;
    socket_address.sin_port = htons(22);
    socket_address.sin_addr.s_addr = htonl(address.as_uint32());
    if (fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&socket_address),
                     sizeof socket_address) == 0)
        return true;
    if (errno == EACCES || errno == EPERM)
        throw ServiceFailure{E_ACCESSDENIED,
                             "port 22 of the loopback address {} cannot be bound: the guest's SSH "
                             "port is forwarded there, which needs root or CAP_NET_BIND_SERVICE",
                             address.as_string()};
    return false;
}
} // namespace

IPAddress free_subnet_address(const Subnet& subnet, const std::vector<IPAddress>& used)
{
    for (auto address = subnet.min_address() + 1; address <= subnet.max_address();
         address = address + 1)
        if (!in_use(used, address))
            return address;
    throw ServiceFailure{HCN_E_ADDR_INVALID_OR_RESERVED, "no free address is left in {}",
                         subnet.as_string()};
}

Subnet loopback_pool()
{
    const char* configured = std::getenv("KESTROVIA_LOOPBACK_SUBNET");
    const Subnet pool{configured && *configured ? configured : "127.77.0.0/16"};
    if (!Subnet{"127.0.0.0/8"}.contains(pool))
        throw ServiceFailure{E_INVALIDARG, "the loopback pool {} lies outside 127.0.0.0/8",
                             pool.as_string()};
    return pool;
}

IPAddress free_loopback_address(const Subnet& pool, const std::vector<IPAddress>& used)
{
    for (auto address = pool.min_address(); address <= pool.max_address(); address = address + 1)
        if (!in_use(used, address) && ssh_port_free(address))
            return address;
    throw ServiceFailure{HCN_E_ADDR_INVALID_OR_RESERVED, "no free loopback address is left in {}",
                         pool.as_string()};
}
} // namespace kestrovia::hyperv::hcn
