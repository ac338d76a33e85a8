/*
 * Turns a launch request into checked LaunchArguments. validate_create_arguments drives the rest:
 * it looks the image up first, then checks memory, processors, disk, name and zone, and leaves the
 * networks to validate_extra_interfaces. Refusals come back in two fields, error codes and
 * exceeded host limits, so a caller has to look at both before it uses the values.
 */
#include "launch_validation.h"

#include "instance_creation.h"

#include <kestrovia/availability_zone_manager.h>
#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/daemon/daemon_settings.h>
#include <kestrovia/image_host/image_host_exceptions.h>
#include <kestrovia/image_vault/vm_image_vault.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/host_limits.h>
#include <kestrovia/rpc/status_details.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/start_exception.h>
#include <kestrovia/utils/memory_size.h>
#include <kestrovia/utils/validation.h>
#include <kestrovia/vm_factory.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";
constexpr auto default_memory = "1G";
constexpr auto bridged_shortcut = "bridged";

// The comparison with this size is strict, so exactly 512M is accepted. The object is built on the
// first call and shared by later ones.
const MemorySize& minimum_memory()
{
    static const MemorySize size{"512M"};
    return size;
}

const MemorySize& minimum_disk()
{
    static const MemorySize size{"1G"};
    return size;
}

// The thirteen oldest guest releases, by version and by code name, whose first-boot agent cannot
// configure extra interfaces by itself.
constexpr std::array<std::string_view, 26> releases_without_automatic_networking{
    "1.0",    "plover", "1.1",    "wren",  "2.0",    "tern",    "2.1",    "rook",  "3.0",
    "linnet", "3.1",    "osprey", "4.0",   "petrel", "4.1",     "shrike", "5.0",   "swift",
    "5.1",    "thrush", "6.0",    "vireo", "6.1",    "warbler", "7.0",    "merlin"};
constexpr std::string_view oldest_core_image = "core1";

// The match is exact and covers versions and code names alike: "6.1" and "warbler" are old, while
// a name that is not in the table counts as new enough.
bool is_old_release(std::string_view image)
{
    return std::find(releases_without_automatic_networking.begin(),
                     releases_without_automatic_networking.end(),
                     image) != releases_without_automatic_networking.end();
}

// A size text as bytes, or nothing when it is no size.
std::optional<MemorySize> parse_size(const std::string& text)
{
    try
    {
        return MemorySize{text};
    }
    catch (const InvalidMemorySizeException&)
    {
        // Only a malformed size becomes an empty result; another exception passes through to the
        // caller.
        return std::nullopt;
    }
}

void add_error(LaunchError& errors, LaunchError::ErrorCodes code)
{
    errors.add_error_codes(code);
}

} // namespace

void check_image_is_known(const LaunchRequest& request, const VMImageVault& vault)
{
    const auto query = query_from_launch_request(request, "");
    if (query.query_type != Query::by_alias)
        return;
    if (vault.all_info_for(query).empty())
        throw ImageNotFoundException{query.release, query.remote_name};
}

// The remote decides which list applies: no remote, "release" and "daily" use the table of old
// releases, and "core" excludes just one image. So "daily:7.0" gives false, "core:core1" false and
// "core:core2" true, while under another remote even "7.0" gives true.
bool automatic_network_configuration_available(const std::string& image, const std::string& remote)
{
    if (remote.empty())
        return !is_old_release(image);
    if (remote == "release" || remote == "daily")
        return !is_old_release(image);
    if (remote == "core")
        return image != oldest_core_image;
    return true;
}

std::vector<NetworkInterface>
validate_extra_interfaces(const LaunchRequest& request, const VirtualMachineFactory& factory,
                          std::vector<std::string>& nets_need_bridging, LaunchError& errors)
{
    std::vector<NetworkInterface> interfaces;
    // Returning before the backend is asked keeps a launch without extra networks working on a
    // backend that cannot connect them.
    if (request.network_options().empty())
        return interfaces;
    // An interface that the backend cannot connect would reach nothing: the launch stops here
    // with the reason, before any network is looked up or any bridge offered.
    factory.check_extra_interfaces_supported();

    const auto& image = request.image();
    const auto& remote = request.remote_name();
    const bool automatic = automatic_network_configuration_available(image, remote);
    const auto key = remote.empty() ? image : fmt::format("{}:{}", remote, image);

    // Filled by the first option that gets that far and reused for the others, so the factory
    // lists the host's networks at most once per request.
    std::optional<std::vector<NetworkInterfaceInfo>> host_networks;
    for (const auto& option : request.network_options())
    {
        // This is a copy because the shortcut replaces it with the configured network name; the
        // checks and the resulting interface below then use the real name.
        auto id = option.id();
        const bool shortcut = id == bridged_shortcut;
        if (shortcut)
        {
            id = Settings::instance().get(daemon::bridged_network_key).toStdString();
            if (id.empty())
                throw std::runtime_error{
                    fmt::format("You have to `kestrovia set {}=<name>` to use the \"bridged\" "
                                "shortcut.",
                                daemon::bridged_network_key)};
        }

        if (!host_networks)
            host_networks = factory.networks();

        // Only an explicit AUTO is refused for an old image: image "6.1" without a remote throws
        // here with key "6.1", while the same option in MANUAL mode goes on.
        if (!automatic && option.mode() == LaunchRequest::NetworkOptions::AUTO)
            throw std::runtime_error{fmt::format(
                "Automatic network configuration not available for {}. Consider using manual "
                "mode.",
                key)};

        const auto network = std::find_if(host_networks->begin(), host_networks->end(),
                                          [&id](const auto& info) { return info.id == id; });
        if (network == host_networks->end())
        {
            // The user typed only the shortcut, so the bad name comes from the setting: the launch
            // stops with advice on correcting that. A bad name typed in the request becomes an
            // error code instead, and the loop goes on to check the remaining options.
            if (shortcut)
                throw std::runtime_error{
                    fmt::format("Invalid network '{}' set as bridged interface, use `kestrovia "
                                "set {}=<name>` to correct. See `kestrovia networks` for valid "
                                "names.",
                                id, daemon::bridged_network_key)};
            logging::log_warning(category, "Invalid network name \"{}\"", id);
            add_error(errors, LaunchError::INVALID_NETWORK);
        }
        else if (network->needs_authorization)
        {
            // Added once per option, so two options on the same network put its name here twice.
            nets_need_bridging.push_back(id);
        }

        const auto& mac = option.mac_address();
        // An empty address is allowed and is passed on empty in the interface; a malformed one
        // drops the option from the result.
        if (!mac.empty() && !utils::valid_mac_address(mac))
        {
            logging::log_warning(category, "Invalid MAC address \"{}\"", mac);
            add_error(errors, LaunchError::INVALID_NETWORK);
            continue;
        }
        // The last value is the automatic mode flag: everything except MANUAL turns it on.
        interfaces.push_back(
            NetworkInterface{id, mac, option.mode() != LaunchRequest::NetworkOptions::MANUAL});
    }
    return interfaces;
}

LaunchArguments validate_create_arguments(const LaunchRequest& request, const DaemonConfig& config)
{
    // Runs before the other checks, so an unknown image ends the call by exception and no codes
    // are gathered.
    check_image_is_known(request, *config.vault);

    LaunchArguments arguments;
    auto& errors = arguments.errors;

    const auto memory =
        parse_size(request.mem_size().empty() ? std::string{default_memory} : request.mem_size());
    // The null test has to come first, since the comparison dereferences the result. "256M" and
    // unreadable text both end here; "512M" goes on to the host's limit.
    if (!memory || *memory < minimum_memory())
        add_error(errors, LaunchError::INVALID_MEM_SIZE);
    else if (const auto beyond = platform::memory_beyond_host(*memory))
    {
        // Memory beyond the host is reported twice, as a code and as the limit it exceeds, whereas
        // too many processors add only the limit. In either memory refusal mem_size is left unset
        // by this function.
        add_error(errors, LaunchError::INVALID_MEM_SIZE);
        arguments.beyond_host.push_back(*beyond);
    }
    else
        arguments.mem_size = memory->in_bytes();

    // An instance the host cannot run is refused now, naming the limit, not when it first starts.
    if (const auto beyond = platform::cpus_beyond_host(request.num_cores()))
        arguments.beyond_host.push_back(*beyond);

    // Without a requested size, disk_size is left as LaunchArguments initialises it and no error
    // is added. A given size needs at least 1G: "512M" adds the code, "1G" is stored in bytes.
    if (!request.disk_space().empty())
    {
        const auto disk = parse_size(request.disk_space());
        if (!disk || *disk < minimum_disk())
            add_error(errors, LaunchError::INVALID_DISK_SIZE);
        else
            arguments.disk_size = disk->in_bytes();
    }

    // The whole name must pass: a name with anything after a valid start never reaches a path
    // or a command in the guest.
    if (!request.instance_name().empty() && !utils::valid_hostname(request.instance_name()))
        add_error(errors, LaunchError::INVALID_HOSTNAME);

    // On a backend without zones the requested zone is not looked up at all, though its name is
    // still copied into the arguments below.
    if (!request.zone().empty() && config.factory->supports_availability_zones())
    {
        if (!config.az_manager->get_zone(request.zone()).is_available())
            add_error(errors, LaunchError::ZONE_UNAVAILABLE);
    }

    // This comes last because it can throw: the arguments are local, so the codes gathered above
    // are lost with them and the caller sees only the exception.
    arguments.extra_interfaces = validate_extra_interfaces(
        request, *config.factory, arguments.networks_to_bridge, arguments.errors);
    // Name and zone are copied even when a check above refused them; the error codes tell whether
    // they may be used.
    arguments.name = request.instance_name();
    arguments.zone = request.zone();
    return arguments;
}
} // namespace kestrovia
