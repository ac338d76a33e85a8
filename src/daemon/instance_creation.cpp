/*
 * Makes the checks and choices that go before a new instance's record, as free functions without
 * state of their own. The caller's address set is the one argument they change; results come back
 * as values, and refusals leave as std::runtime_error.
 */
#include "instance_creation.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/utils.h>

#include <fmt/format.h>

#include <stdexcept>

namespace kestrovia
{
namespace
{
constexpr int mac_draws = 5;
constexpr auto default_disk = "5G";
} // namespace

std::string generate_unique_mac_address(MacAddressSet& taken)
{
    // Inserting tests and reserves in one step. A duplicate leaves the set as it was and costs one
    // of the draws.
    for (int draw = 0; draw < mac_draws; ++draw)
    {
        auto address = utils::generate_mac_address();
        if (taken.insert(address).second)
            return address;
    }
    throw std::runtime_error{fmt::format(
        "Failed to generate an unique mac address after {} attempts. Number of mac addresses in "
        "use: {}",
        mac_draws, taken.size())};
}

std::vector<std::string> collect_instance_mac_addresses(const VMSpecs& specs)
{
    // Repeats are kept: a default address that an extra interface also carries appears twice.
    std::vector<std::string> addresses;
    if (!specs.default_mac_address.empty())
        addresses.push_back(specs.default_mac_address);
    for (const auto& interface : specs.extra_interfaces)
        if (!interface.mac_address.empty())
            addresses.push_back(interface.mac_address);
    return addresses;
}

MemorySize check_disk_space_for_image(const MemorySize& minimum,
                                      const std::optional<MemorySize>& requested,
                                      const QString& data_directory)
{
    MemorySize chosen;
    if (requested)
    {
        if (*requested < minimum)
            throw std::runtime_error{
                fmt::format("Requested disk ({} bytes) below minimum for this image ({} bytes)",
                            requested->in_bytes(), minimum.in_bytes())};
        chosen = *requested;
    }
    else
    {
        // A minimum of 2G gives 5G here, a minimum of 8G gives 8G.
        chosen = std::max(minimum, MemorySize{default_disk});
    }

    const auto available = Utils::instance().bytes_available_at(data_directory);
    // The failure value must be told apart before the comparisons below take the number for a
    // size.
    if (available == -1)
        throw std::runtime_error{
            fmt::format("Failed to determine information about the volume containing {}",
                        data_directory.toStdString())};
    if (available < minimum.in_bytes())
        throw std::runtime_error{
            fmt::format("Available disk ({} bytes) below minimum for this image ({} bytes)",
                        available, minimum.in_bytes())};
    // Too little room for the chosen size alone is no refusal: a 2G minimum, the default 5G and 3G
    // free give a warning, and 5G is still returned.
    if (available < chosen.in_bytes())
        logging::log_warning("daemon",
                             "Reserving more disk space ({} bytes) than available ({} bytes)",
                             chosen.in_bytes(), available);
    return chosen;
}

Query query_from_launch_request(const LaunchRequest& request, const std::string& name)
{
    // Tested before the default is filled in; afterwards an absent image would look like one that
    // was named.
    if (!request.remote_name().empty() && request.image().empty())
        throw std::runtime_error{"Must specify an image when specifying a remote"};

    const auto image = request.image().empty() ? std::string{"default"} : request.image();
    const auto type = image.starts_with("file")   ? Query::local_file
                      : image.starts_with("http") ? Query::http_download
                                                  : Query::by_alias;
    return Query{name, image, false, request.remote_name(), type, true};
}
} // namespace kestrovia
