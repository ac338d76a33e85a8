// The meta-data and network-config documents of an instance's first-boot seed, built fresh for a
// new instance or as edits of the documents an existing seed holds.
#pragma once

#include <kestrovia/network_interface.h>

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrovia
{
// One entry of the network configuration. The default interface is entry 0 without the extra
// flag; every extra interface is an entry with it, optional and with route metric 200.
struct EthernetConfig
{
    EthernetConfig(int index, std::string mac_address, bool extra_interface);

    std::string name; // "eth<index>"
    std::string mac_address;
    bool optional = false;
    std::optional<int> route_metric;
};

// Meta-data for `name`: for a new instance (empty `meta_data`) "instance-id" and
// "local-hostname" are the name and "cloud-name" is "kestrovia". Edited, the old instance id
// has its first characters, as many as the old host name has, replaced by the name; keys stay
// where they stand. YAML errors of a malformed document pass to the caller.
YAML::Node make_bootquill_meta_config(const std::string& name, const std::string& meta_data);

// The meta-data with "instance-id" set to `instance_id`, or, when that is empty, to its current
// value followed by "_e". Nothing else changes.
YAML::Node update_bootquill_instance_id(const std::string& meta_data,
                                        const std::string& instance_id);

// "version" 2 and, under "ethernets", eth0 for the default MAC address and eth1, eth2, ... for
// the extra interfaces that the guest configures itself (the others get no entry and use up no
// number), written over `network_config` (empty for a new instance); its other entries stay.
YAML::Node make_bootquill_network_config(const std::string& default_mac_address,
                                         const std::vector<NetworkInterface>& extra_interfaces,
                                         const std::string& network_config);

// `network_config` with one more entry for `extra_interface`, under the first free name eth1,
// eth2, ...; a new document with eth0 and eth1 when `network_config` is empty. An interface that
// the guest does not configure itself leaves the document as it was.
YAML::Node add_extra_interface_to_network_config(const std::string& default_mac_address,
                                                 const NetworkInterface& extra_interface,
                                                 const std::string& network_config);
} // namespace kestrovia

template <>
struct YAML::convert<kestrovia::EthernetConfig>
{
    // "match" {"macaddress"}, "dhcp4" true, "dhcp-identifier" "mac", then "dhcp4-overrides"
    // {"route-metric"} and "optional" true where they apply, and "set-name", in this order.
    static Node encode(const kestrovia::EthernetConfig& config);
};
