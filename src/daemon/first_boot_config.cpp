#include <kestrovia/daemon/first_boot_config.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/ssh/ssh_key_provider.h>
#include <kestrovia/utils/yaml_node_utils.h>
#include <kestrovia/version.h>

#include <fmt/format.h>

namespace kestrovia
{
namespace
{
constexpr auto vendor_data_head = "growpart:\n"
                                  "    mode: auto\n"
                                  "    devices: [\"/\"]\n"
                                  "    ignore_growroot_disabled: false\n"
                                  "users:\n"
                                  "    - default\n"
                                  "manage_etc_hosts: true\n";

constexpr auto user_agent_path = "/etc/seedwell/add-user-agent";
constexpr auto guest_package = "seedwell";

bool holds_sequence(const YAML::Node& document, const char* key)
{
    return document.IsMap() && document[key] && document[key].IsSequence();
}
} // namespace

std::string image_alias_text(const std::string& image)
{
    if (image.starts_with("http"))
        return "http";
    if (image.starts_with("file"))
        return "file";
    return image.empty() ? "default" : image;
}

std::string make_user_agent_text(const std::string& driver_name, const LaunchRequest& request)
{
    const auto remote = request.remote_name().empty() ? std::string{} : request.remote_name() + ":";
    return fmt::format("kestrovia/version/{} # written by Kestrovia\n", version_string) +
           fmt::format("kestrovia/driver/{} # written by Kestrovia\n", driver_name) +
           fmt::format("kestrovia/host/{} # written by Kestrovia\n", platform::host_version()) +
           fmt::format("kestrovia/alias/{}{} # written by Kestrovia\n", remote,
                       image_alias_text(request.image()));
}

YAML::Node make_first_boot_config(const SSHKeyProvider& key_provider,
                                  const std::string& ssh_username, const std::string& driver_name,
                                  const LaunchRequest& request)
{
    const auto key_line =
        fmt::format("ssh-rsa {} {}@localhost", key_provider.public_key_as_base64(), ssh_username);

    auto config = YAML::Load(vendor_data_head);
    config["ssh_authorized_keys"].push_back(utils::text_node(key_line));
    config["timezone"] = utils::text_node(request.time_zone());
    config["system_info"]["default_user"]["name"] = utils::text_node(ssh_username);

    // This image's guest has no such package to install.
    if (request.image() != "fedora")
    {
        config["packages"].push_back(utils::text_node(guest_package));
        YAML::Node user_agent;
        user_agent["path"] = utils::text_node(user_agent_path);
        user_agent["content"] = utils::text_node(make_user_agent_text(driver_name, request));
        config["write_files"].push_back(user_agent);
    }
    return config;
}

void prepare_user_data_config(YAML::Node& user_data, const YAML::Node& vendor_data)
{
    if (holds_sequence(user_data, "users"))
        user_data["users"].push_back(utils::text_node("default"));
    if (holds_sequence(user_data, "ssh_authorized_keys") &&
        holds_sequence(vendor_data, "ssh_authorized_keys"))
        user_data["ssh_authorized_keys"].push_back(vendor_data["ssh_authorized_keys"][0]);
    if (holds_sequence(user_data, "packages") && holds_sequence(vendor_data, "packages"))
        for (const auto& package : vendor_data["packages"])
            user_data["packages"].push_back(package);
}
} // namespace kestrovia
