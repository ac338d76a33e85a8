/*
 * Runs dnsmasq as a detached process and finds it again through a pid file in the network's
 * directory, so that no object has to live as long as the server. `serve` does not update a
 * running server: it stops the one the pid file names and starts another whose command line holds
 * the full set of leases.
 */
#include "dhcp_server.h"

#include "ip_command.h"

#include <kestrovia/platform/linux/compute/host_process.h>
#include <kestrovia/platform/linux/compute/host_tool.h>

#include <QString>
#include <QStringList>

#include <chrono>

namespace kestrovia::hyperv::hcn
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}
} // namespace

DhcpServer::DhcpServer(fs::path directory, std::string bridge, Subnet subnet)
    : directory{std::move(directory)}, bridge{std::move(bridge)}, subnet{subnet}
{
}

fs::path DhcpServer::pid_file() const
{
    return directory / "dnsmasq.pid";
}

bool DhcpServer::running() const
{
    return HostProcess::from_pid_file(pid_file(), pid_file().string()).has_value();
}

void DhcpServer::stop() const
{
    if (const auto server = HostProcess::from_pid_file(pid_file(), pid_file().string()))
        server->stop(5s);
    // With the error code, neither a missing file nor a failed removal throws.
    std::error_code error;
    fs::remove(pid_file(), error);
}

void DhcpServer::serve(const std::vector<StaticLease>& leases) const
{
    // The earlier server goes first, since both would use the same bridge, pid file and lease
    // file.
    stop();
    fs::create_directories(directory);
    const auto gateway = subnet.min_address().as_string();
    // No configuration file of the host's applies; the server answers on this bridge only and
    // leases nothing but the static entries below.
    QStringList args{"--conf-file=/dev/null",
                     "--pid-file=" + q(pid_file().string()),
                     "--interface=" + q(bridge),
                     "--bind-interfaces",
                     "--except-interface=lo",
                     "--no-hosts",
                     "--dhcp-authoritative",
                     "--dhcp-range=" + q(subnet.network_address().as_string()) + ",static," +
                         q(subnet.mask().as_string()) + ",12h",
                     "--dhcp-option=option:router," + q(gateway),
                     "--dhcp-leasefile=" + q((directory / "dnsmasq.leases").string()),
                     "--log-dhcp",
                     "--log-facility=" + q((directory / "dnsmasq.log").string())};
    for (const auto& lease : leases)
        args << "--dhcp-host=" + q(lease.mac) + "," + q(lease.address.as_string());

    // dnsmasq returns once it listens, leaving its server in the background.
    const auto result = run_host_tool(std::make_unique<HostToolSpec>("dnsmasq", args), 30s);
    // The earlier server is gone by now, so after a failure the network has no DHCP until a later
    // `serve` succeeds, as from `BridgeHost::repair`.
    if (!result.succeeded())
        throw HostNetworkError{"dnsmasq for " + bridge + ": " + result.failure()};
}
} // namespace kestrovia::hyperv::hcn
