// The two first-boot documents that the daemon composes for every new instance: the vendor data
// (default user, the daemon's key, time zone, disk growth, the user-agent file of a guest package)
// and the user data, the user's own document with the vendor entries merged in that it would
// otherwise switch off.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>

#include <yaml-cpp/yaml.h>

#include <string>

namespace kestrovia
{
class SSHKeyProvider;

// "http" for an HTTP image address, "file" for a local file, "default" when no image was named,
// else the image text itself.
std::string image_alias_text(const std::string& image);

// The four lines of "/etc/seedwell/add-user-agent": version, driver, host and image alias.
std::string make_user_agent_text(const std::string& driver_name, const LaunchRequest& request);

YAML::Node make_first_boot_config(const SSHKeyProvider& key_provider,
                                  const std::string& ssh_username, const std::string& driver_name,
                                  const LaunchRequest& request);

// Where the user's document holds its own list of users, keys or packages, which would replace
// the vendor's list in the guest, the vendor's entries are appended to it: the default user, the
// daemon's key line, the vendor's packages. Anything else of the user's document is left alone.
void prepare_user_data_config(YAML::Node& user_data, const YAML::Node& vendor_data);
} // namespace kestrovia
