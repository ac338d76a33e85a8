/*
 * Runs `ip` once per change and turns a failed result into an exception or a debug log line, while
 * the check for an interface asks the C library without starting a process.
 */
#include "ip_command.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/linux/compute/host_tool.h>

#include <chrono>
#include <net/if.h>

namespace kestrovia::hyperv::hcn
{
namespace
{
constexpr auto category = "computenetwork";
constexpr std::chrono::seconds ip_timeout{30};

HostToolResult ip(const QStringList& args)
{
    return run_host_tool(std::make_unique<HostToolSpec>("ip", args), ip_timeout);
}
} // namespace

void run_ip(const QStringList& args)
{
    const auto result = ip(args);
    if (!result.succeeded())
        throw HostNetworkError{"ip " + args.join(' ').toStdString() + ": " + result.failure()};
}

bool try_ip(const QStringList& args)
{
    const auto result = ip(args);
    if (!result.succeeded())
        logging::log_debug(category, "ip {}: {}", args.join(' ').toStdString(), result.failure());
    return result.succeeded();
}

bool interface_exists(const std::string& name)
{
    // Interface indexes start at 1; 0 is the answer for a name that is not found.
    return ::if_nametoindex(name.c_str()) != 0;
}
} // namespace kestrovia::hyperv::hcn
