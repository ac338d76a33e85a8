#include <kestrovia/utils/bootquill_config.h>
#include <kestrovia/utils/yaml_node_utils.h>

#include <fmt/format.h>

namespace kestrovia
{
namespace
{
constexpr int extra_interface_route_metric = 200;

YAML::Node load_or_empty(const std::string& text)
{
    return text.empty() ? YAML::Node{} : YAML::Load(text);
}

// A lookup that fails for a missing key instead of adding it.
std::string text_of(const YAML::Node& document, const char* key)
{
    return document[key].as<std::string>();
}

std::string ethernet_name(int index)
{
    return fmt::format("eth{}", index);
}
} // namespace

EthernetConfig::EthernetConfig(int index, std::string mac_address, bool extra_interface)
    : name{ethernet_name(index)}, mac_address{std::move(mac_address)}, optional{extra_interface},
      route_metric{extra_interface ? std::optional{extra_interface_route_metric} : std::nullopt}
{
}

YAML::Node make_bootquill_meta_config(const std::string& name, const std::string& meta_data)
{
    auto document = load_or_empty(meta_data);
    if (meta_data.empty())
    {
        document["instance-id"] = utils::text_node(name);
    }
    else
    {
        const auto old_hostname = text_of(document, "local-hostname");
        auto instance_id = text_of(document, "instance-id");
        document["instance-id"] =
            utils::text_node(instance_id.replace(0, old_hostname.size(), name));
    }
    document["local-hostname"] = utils::text_node(name);
    document["cloud-name"] = utils::text_node("kestrovia");
    return document;
}

YAML::Node update_bootquill_instance_id(const std::string& meta_data,
                                        const std::string& instance_id)
{
    auto document = YAML::Load(meta_data);
    const auto new_id = instance_id.empty() ? text_of(document, "instance-id") + "_e" : instance_id;
    document["instance-id"] = utils::text_node(new_id);
    return document;
}

YAML::Node make_bootquill_network_config(const std::string& default_mac_address,
                                         const std::vector<NetworkInterface>& extra_interfaces,
                                         const std::string& network_config)
{
    auto document = load_or_empty(network_config);
    // Plain, so that the guest reads the version number.
    document["version"] = "2";
    document["ethernets"]["eth0"] = EthernetConfig{0, default_mac_address, false};

    int index = 1;
    for (const auto& interface : extra_interfaces)
    {
        if (!interface.auto_mode)
            continue;
        document["ethernets"][ethernet_name(index)] =
            EthernetConfig{index, interface.mac_address, true};
        ++index;
    }
    return document;
}

YAML::Node add_extra_interface_to_network_config(const std::string& default_mac_address,
                                                 const NetworkInterface& extra_interface,
                                                 const std::string& network_config)
{
    if (!extra_interface.auto_mode)
        return load_or_empty(network_config);
    if (network_config.empty())
        return make_bootquill_network_config(default_mac_address, {extra_interface}, {});

    auto document = YAML::Load(network_config);
    // Looked up through a constant view, which adds nothing to the document.
    const YAML::Node& view = document;
    const YAML::Node ethernets = view["ethernets"];
    int index = 1;
    while (ethernets.IsDefined() && ethernets[ethernet_name(index)].IsDefined())
        ++index;
    document["ethernets"][ethernet_name(index)] =
        EthernetConfig{index, extra_interface.mac_address, true};
    return document;
}
} // namespace kestrovia

YAML::Node YAML::convert<kestrovia::EthernetConfig>::encode(const kestrovia::EthernetConfig& config)
{
    using kestrovia::utils::text_node;

    Node entry;
    entry["match"]["macaddress"] = text_node(config.mac_address);
    entry["dhcp4"] = true;
    entry["dhcp-identifier"] = text_node("mac");
    if (config.route_metric)
        entry["dhcp4-overrides"]["route-metric"] = *config.route_metric;
    if (config.optional)
        entry["optional"] = true;
    entry["set-name"] = text_node(config.name);
    return entry;
}
