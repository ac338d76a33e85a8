// An extra guest network interface, as instance records and snapshot descriptions store it.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>

namespace kestrovia
{
struct NetworkInterface
{
    std::string id;          // the host network the interface attaches to
    std::string mac_address; // six pairs of hexadecimal digits joined by ':'
    bool auto_mode = false;  // the guest configures the interface itself

    friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

// {"id", "mac_address", "auto_mode"}, in that order.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const NetworkInterface& interface);
// Every member is required; others are ignored. A MAC address that is not valid throws
// std::runtime_error "Invalid MAC address {}", also when the interface is read as part of a list.
NetworkInterface tag_invoke(const boost::json::value_to_tag<NetworkInterface>&,
                            const boost::json::value& json);
} // namespace kestrovia
