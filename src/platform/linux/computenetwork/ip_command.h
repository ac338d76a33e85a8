// The host's network configuration through iproute2's `ip`, one argument vector per change.
#pragma once

#include <QStringList>

#include <stdexcept>
#include <string>

namespace kestrovia::hyperv::hcn
{
struct HostNetworkError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Throws HostNetworkError with what `ip` reported when the change fails.
void run_ip(const QStringList& args);
// The same, without the error: for undoing steps, where what is gone already may stay gone.
bool try_ip(const QStringList& args);

// Whether the host has an interface of that name.
bool interface_exists(const std::string& name);
} // namespace kestrovia::hyperv::hcn
