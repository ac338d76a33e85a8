/*
 * Edits a seed image by loading it whole into memory, changing its YAML entries and saving the
 * result to the same path. The modifying operations need an existing meta-data entry, while an
 * absent network-config entry starts out as empty text. Saving comes last, so an exception during
 * the edits leaves the seed on disk as it was. Entries that are not edited are written back along
 * with the rest.
 */
#include <kestrovia/platform/backends/shared/bootquill_file_ops.h>
#include <kestrovia/platform/backends/shared/bootquill_iso.h>
#include <kestrovia/utils/bootquill_config.h>
#include <kestrovia/utils/yaml_node_utils.h>

#include <yaml-cpp/yaml.h>

namespace kestrovia
{
namespace
{
constexpr auto meta_data_file = "meta-data";
constexpr auto network_config_file = "network-config";

BootquillIso load_seed(const std::filesystem::path& seed_path)
{
    // Loading appends to the entries an object already holds, so each seed is read into a fresh
    // one.
    BootquillIso iso;
    iso.load(seed_path);
    return iso;
}
} // namespace

BootquillFileOps::BootquillFileOps(const PrivatePass& pass) noexcept : Singleton{pass} {}

void BootquillFileOps::rewrite_network_and_instance_id(
    const std::string& default_mac_addr, const std::vector<NetworkInterface>& extra_interfaces,
    const std::string& new_instance_id, const std::filesystem::path& seed_path) const
{
    auto iso = load_seed(seed_path);
    auto& meta_data = iso.at(meta_data_file);
    meta_data =
        utils::emit_bootquill_config(update_bootquill_instance_id(meta_data, new_instance_id));
    // This may append an entry and move the stored ones, so meta_data must not be used from here
    // on. Unlike in adapt_for_clone, the current network text is not passed on.
    iso[network_config_file] = utils::emit_bootquill_config(
        make_bootquill_network_config(default_mac_addr, extra_interfaces, ""));
    iso.save(seed_path);
}

void BootquillFileOps::adapt_for_clone(const std::string& default_mac_addr,
                                       const std::vector<NetworkInterface>& extra_interfaces,
                                       const std::string& new_hostname,
                                       const std::filesystem::path& seed_path) const
{
    auto iso = load_seed(seed_path);
    auto& meta_data = iso.at(meta_data_file);
    meta_data = utils::emit_bootquill_config(make_bootquill_meta_config(new_hostname, meta_data));
    // Taken only after meta_data has been assigned, because adding the entry can invalidate that
    // reference.
    auto& network_config = iso[network_config_file];
    network_config = utils::emit_bootquill_config(
        make_bootquill_network_config(default_mac_addr, extra_interfaces, network_config));
    iso.save(seed_path);
}

void BootquillFileOps::add_interface(const std::string& default_mac_addr,
                                     const NetworkInterface& extra_interface,
                                     const std::filesystem::path& seed_path) const
{
    auto iso = load_seed(seed_path);
    auto& meta_data = iso.at(meta_data_file);
    meta_data = utils::emit_bootquill_config(update_bootquill_instance_id(meta_data, ""));
    auto& network_config = iso[network_config_file];
    network_config = utils::emit_bootquill_config(
        add_extra_interface_to_network_config(default_mac_addr, extra_interface, network_config));
    iso.save(seed_path);
}

std::string BootquillFileOps::read_instance_id(const std::filesystem::path& seed_path) const
{
    const auto iso = load_seed(seed_path);
    // Looked up through a constant node: a missing key throws instead of being added.
    const YAML::Node meta_data = YAML::Load(iso.at(meta_data_file));
    const YAML::Node instance_id = meta_data["instance-id"];
    // An explicit null, as in "instance-id: ~", is reported as the text "null".
    if (instance_id.IsNull())
        return "null";
    return instance_id.as<std::string>();
}
} // namespace kestrovia
