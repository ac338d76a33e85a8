// The one place that answers what differs between platforms: where the daemon keeps its state,
// which backends exist, file permissions, owners, links and times, host figures and sockets.
// Reached through Singleton<Platform>, so that a test replaces it as a whole.
#pragma once

#include <kestrovia/logging/level.h>
#include <kestrovia/logging/logger.h>
#include <kestrovia/process/process.h>
#include <kestrovia/process/process_spec.h>
#include <kestrovia/settings/specs/setting_spec.h>
#include <kestrovia/sshfs_server_config.h>
#include <kestrovia/subnet.h>
#include <kestrovia/utils/host_interface_info.h>
#include <kestrovia/utils/singleton.h>

#include <QDir>
#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sftp_attributes_struct;

namespace kestrovia
{
struct AliasDefinition;
class AvailabilityZoneManager;
class UpdatePrompt;
class VirtualMachineFactory;
} // namespace kestrovia

namespace kestrovia::platform
{
class Platform : public Singleton<Platform>
{
public:
    explicit Platform(const PrivatePass& pass) noexcept;

    // The host's hardware network interfaces by name, with their subnets.
    virtual std::map<std::string, HostInterfaceInfo> get_network_interfaces_info() const;

    // True for exactly "hyperv", "virtualbox" and "hcs".
    virtual bool is_backend_supported(const QString& driver) const;

    // The SFTP server's chown of the path itself (a link, not its target); 0, or -1 with errno.
    // The server asks only for identifiers that the mount's maps name.
    virtual int chown(const char* path, unsigned int uid, unsigned int gid) const;
    // Applies the nine permission bits of `permissions` to the path itself. A symbolic link has no
    // mode of its own and its target is left alone. `inherit` has no meaning for POSIX modes.
    virtual bool set_permissions(const std::filesystem::path& path,
                                 std::filesystem::perms permissions, bool inherit = false) const;
    // Makes the daemon's own account the owner of the path itself (a link, not its target).
    virtual bool take_ownership(const std::filesystem::path& path) const;
    virtual void setup_hook(bool flag) const;
    virtual bool link(const char* existing, const char* new_link) const;
    virtual bool symlink(const char* target, const char* link, bool is_dir) const;
    // Sets the access and modification times of the path itself; 0 or the errno value.
    virtual int utime(const char* path, int atime, int mtime) const;
    // The name of the account the process runs as; throws "Failed retrieving user name!".
    virtual QString get_username() const;
    // For a "unix:" address: the socket is made 0660 for the "kestrovia" group when restricted,
    // 0666 otherwise. Other addresses are left alone. Throws when the socket cannot be changed.
    virtual void set_server_socket_restrictions(const std::string& server_address,
                                                bool restricted) const;

    // The daemon's storage root: KESTROVIA_STORAGE, else /var/lib/kestrovia.
    virtual QString daemon_data_home() const;
    // Where the daemon's settings file lives: the storage root of the current platform object.
    virtual QString daemon_config_home() const;

    virtual QString default_driver() const;
    virtual QString default_privileged_mounts() const;
    // Daemon settings that only this platform has, registered before the daemon's own keys so
    // that they win over a built-in key of the same name. None here.
    virtual SettingSpec::Set extra_daemon_settings() const;
    // The folder of the alias scripts, "<generic data location>/kestrovia/bin", created with its
    // missing parents; throws std::runtime_error "error creating \"<folder>\"\n" when it cannot.
    virtual QDir get_alias_scripts_folder() const;
    // Writes the script through which the alias (or "<context>.<alias>") runs as a program of its
    // own: "<folder>/<alias>", executable, running this client program with the alias as its
    // command word, "--" and the script's arguments. An existing script is replaced. Throws
    // std::runtime_error for a name that is not valid_alias_script_name, and when writing fails.
    virtual void create_alias_script(const std::string& alias,
                                     const AliasDefinition& definition) const;
    // Removes that script; throws std::runtime_error "error removing alias script" when it
    // cannot, the script being absent or the name invalid included.
    virtual void remove_alias_script(const std::string& alias) const;
    // How to put the alias scripts folder on the search path.
    virtual std::string alias_path_message() const;

    // Client settings that only this platform has: "client.apps.windows-terminal.profiles"
    // ("primary" by default, or "none"), read by sync_winterm_profiles.
    virtual SettingSpec::Set extra_client_settings() const;
    virtual std::string bridge_nomenclature() const;
    // Why instances cannot be given interfaces on the host's networks as the host runs them now,
    // with how to get them; nothing when they can. Here the compute network's mode decides.
    virtual std::optional<std::string> host_network_restriction() const;
    // Whether the subnet overlaps the subnet of any IPv4 address of the host.
    virtual bool subnet_used_locally(const Subnet& subnet) const;
    // The range that availability zones take their /24 blocks from; the directory is not used.
    virtual Subnet zone_subnet_range(const std::filesystem::path& data_dir) const;

    virtual std::uint32_t host_cpu_count() const;
    virtual std::uint64_t host_memory_bytes() const;

    // Where the daemon places files that clients read: "data" under the storage root.
    virtual std::filesystem::path machine_data_directory() const;

    // Conversions between native paths and text. Native paths use '/' already here, so both
    // keep every character (a backslash is a legal file-name character).
    virtual std::filesystem::path qstring_to_path(const QString& text) const;
    virtual QString path_to_qstring(const std::filesystem::path& path) const;

    // Shuts the socket down both ways; a socket that is not connected is no error. Throws
    // std::system_error "Failed to shutdown socket" otherwise.
    virtual void shutdown_socket(int socket) const;
};

// The backend factory that the "local.driver" setting selects, for the daemon's data directory
// ("hcs": the HCS backend). Throws std::runtime_error "Invalid virtualization driver set in the
// environment" for a driver that is not one of the names, and what the factory's construction
// throws. Defined in the library kestrovia_backend_selection, above every backend.
std::unique_ptr<VirtualMachineFactory> make_vm_factory(const QString& data_dir,
                                                       AvailabilityZoneManager& az_manager);

// False when the "local.driver" setting is "hyperv" or "virtualbox", whose instances know no
// availability zones; true otherwise. Throws what reading the setting throws. Defined in the
// library kestrovia_backend_selection, above the settings.
bool zones_supported();

std::unique_ptr<logging::Logger> make_platform_logger(logging::Level level);

// A new DefaultUpdatePrompt: the notices of newer releases in the daemon's replies. Defined in
// the library kestrovia_update, beside the prompt.
std::unique_ptr<UpdatePrompt> make_update_prompt();

std::unique_ptr<Process> make_process(std::unique_ptr<ProcessSpec>&& spec);
std::unique_ptr<Process> make_mount_server_process(const SSHFSServerConfig& config);

// "localhost:25051"
std::string default_server_address();
// The operating system's product type and version, joined by "-" (for example "orlena-24.04").
std::string host_version();

// Installs handlers of SIGINT and SIGTERM and returns a waiter: called with a condition, it
// returns nothing as soon as the condition is false and the signal's number once one of those
// signals arrives, checking the condition every `timeout`. Signals that came before the call
// are forgotten.
using QuitWatchdog = std::function<std::optional<int>(const std::function<bool()>&)>;
QuitWatchdog make_quit_watchdog(std::chrono::milliseconds timeout);

// Brings the terminal profiles of the primary instance in line with the client setting; never
// fails the client's command. See winterm_profiles.h. Defined in the library
// kestrovia_client_common, above the settings.
void sync_winterm_profiles();
// The value to store for a platform-specific client setting; throws InvalidSettingException for
// another key ("Setting unavailable on Windows") or a value it does not accept.
QString interpret_setting(const QString& key, const QString& value);

// Whether the text can name an alias script: one file name of ASCII letters, digits and
// "_.+-@%:=", beginning with neither "." nor "-" (so never "." or "..", and never an option of
// the client), at most 255 bytes. Such a name needs no quoting in a shell.
bool valid_alias_script_name(std::string_view name);
// The alias script for `alias` (a valid name) that runs `program`: a POSIX shell script that
// passes its arguments on after "--", both texts quoted.
std::string alias_script_content(const std::string& program, const std::string& alias);

// UTF-16 to UTF-8.
std::string to_narrow(std::u16string_view text);

// The SFTP view of a symbolic link itself: size, owner, mode 0120777 and times from lstat. A path
// that cannot be examined leaves the record untouched. Always 0.
int fill_symlink_attributes(const char* path, sftp_attributes_struct* attributes);
} // namespace kestrovia::platform
