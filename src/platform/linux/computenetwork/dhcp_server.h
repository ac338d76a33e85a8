// The DHCP server of one bridge-mode network: dnsmasq bound to the network's bridge alone,
// handing each endpoint its address by a static lease and nothing to anyone else. It runs
// detached, so that guests keep their leases while the daemon is away; its files live in the
// network's folder of the registry.
#pragma once

#include <kestrovia/ip_address.h>
#include <kestrovia/subnet.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia::hyperv::hcn
{
struct StaticLease
{
    std::string mac; // "52:54:00:12:34:56"
    IPAddress address;
};

class DhcpServer
{
public:
    DhcpServer(std::filesystem::path directory, std::string bridge, Subnet subnet);

    // Serves exactly these leases from now on: a running server is restarted with them (its
    // lease file keeps what the guests hold), a stopped one is started. Throws HostNetworkError.
    void serve(const std::vector<StaticLease>& leases) const;
    void stop() const;
    bool running() const;

private:
    std::filesystem::path pid_file() const;

    std::filesystem::path directory;
    std::string bridge;
    Subnet subnet;
};
} // namespace kestrovia::hyperv::hcn
