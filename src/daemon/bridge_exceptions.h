// Why bridging an instance to a host network did not happen, as the daemon's bridger reports it to
// the settings change that asked for it. Both carry the whole "<operation>; instance: <name>;
// reason: <detail>" text of an instance settings failure.
#pragma once

#include <kestrovia/settings/instance_settings_handler.h>

#include <fmt/format.h>

#include <string>

namespace kestrovia
{
// The user has not allowed the network to be bridged yet; the change can ask and try again.
class NonAuthorizedBridgeSettingsException : public InstanceSettingsException
{
public:
    NonAuthorizedBridgeSettingsException(const std::string& operation, const std::string& instance,
                                         const std::string& network)
        : InstanceSettingsException{operation, instance,
                                    fmt::format("Need user authorization to bridge {}", network)}
    {
    }
};

// The backend could not attach the instance to the network.
class BridgeFailureException : public InstanceSettingsException
{
public:
    BridgeFailureException(const std::string& operation, const std::string& instance,
                           const std::string& network)
        : InstanceSettingsException{operation, instance,
                                    fmt::format("Failure to bridge {}", network)}
    {
    }
};
} // namespace kestrovia
