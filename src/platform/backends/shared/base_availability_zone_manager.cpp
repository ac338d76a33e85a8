#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/shared/base_availability_zone_manager.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/corrupt_file.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/json_utils.h>

#include <boost/json.hpp>

#include <algorithm>
#include <optional>
#include <vector>

namespace json = boost::json;
namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
constexpr auto category = "az-manager";
constexpr auto automatic_zone_key = "automatic_zone";
constexpr std::uint8_t zone_prefix_length = 24;
} // namespace

BaseAvailabilityZoneManager::BaseAvailabilityZoneManager(const fs::path& data_dir)
    : file_path{data_dir / "az-manager.json"},
      subnet_allocator{platform::Platform::instance().zone_subnet_range(data_dir),
                       zone_prefix_length}
{
    const auto stored_automatic_zone = load_file(file_path);

    // Every zone file is read before any zone draws a fresh subnet, so that a zone whose file was
    // lost never takes the subnet another zone's file holds.
    const auto zones_directory = data_dir / "zones";
    std::vector<std::optional<BaseAvailabilityZone::Data>> stored_zones;
    for (const auto* name : zone_names)
        stored_zones.push_back(BaseAvailabilityZone::read_file(
            name, BaseAvailabilityZone::file_path_for(name, zones_directory)));

    // The first zone in table order keeps a subnet that several files claim; the others draw
    // new ones, avoiding every subnet that is kept.
    std::vector<Subnet> held;
    for (std::size_t i = 0; i < zones.size(); ++i)
    {
        auto& stored = stored_zones[i];
        if (!stored)
            continue;
        if (overlaps_any(stored->subnet, held))
        {
            logging::log_warning(zone_names[i],
                                 "subnet {} belongs to another zone, choosing a new one",
                                 stored->subnet);
            stored.reset();
            continue;
        }
        held.push_back(stored->subnet);
    }

    for (std::size_t i = 0; i < zones.size(); ++i)
    {
        zones[i] = std::make_unique<BaseAvailabilityZone>(zone_names[i], zones_directory,
                                                          subnet_allocator, stored_zones[i], held);
        if (!stored_zones[i])
            held.push_back(zones[i]->get_subnet());
    }

    const auto stored =
        std::find_if(zones.begin(), zones.end(),
                     [&](const auto& zone) { return zone->get_name() == stored_automatic_zone; });
    if (stored == zones.end())
        logging::log_debug(category, "automatic zone '{}' not known, using default",
                           stored_automatic_zone);
    automatic_zone = stored == zones.end() ? 0 : static_cast<std::size_t>(stored - zones.begin());

    serialize();
}

std::string BaseAvailabilityZoneManager::load_file(const fs::path& file_path)
{
    logging::log_debug(category, "reading AZ manager from file '{}'", file_path.string());
    const auto contents = FileOps::instance().try_read_file(file_path);
    if (!contents)
        return {};

    try
    {
        return json::value_to<std::string>(
            json::parse(*contents).as_object().at(automatic_zone_key));
    }
    catch (const std::exception& e) // only the JSON library's calls are inside
    {
        const auto kept = utils::move_corrupt_file_aside(file_path);
        logging::log_error(category, "Error parsing file '{}': {}; kept it as '{}'",
                           file_path.string(), e.what(), kept.string());
        return {};
    }
}

AvailabilityZone& BaseAvailabilityZoneManager::get_zone(const std::string& name)
{
    return const_cast<AvailabilityZone&>(std::as_const(*this).get_zone(name));
}

const AvailabilityZone& BaseAvailabilityZoneManager::get_zone(const std::string& name) const
{
    for (const auto& zone : zones)
        if (zone->get_name() == name)
            return *zone;
    throw AvailabilityZoneNotFound{name};
}

AvailabilityZoneManager::Zones BaseAvailabilityZoneManager::get_zones() const
{
    Zones result;
    for (const auto& zone : zones)
        result.emplace_back(*zone);
    return result;
}

AvailabilityZoneManager::MutableZones BaseAvailabilityZoneManager::get_zones()
{
    MutableZones result;
    for (const auto& zone : zones)
        result.emplace_back(*zone);
    return result;
}

std::string BaseAvailabilityZoneManager::get_automatic_zone_name() const
{
    std::string name;
    {
        std::unique_lock lock{automatic_zone_mutex};
        const auto available = std::find_if(zones.begin(), zones.end(),
                                            [](const auto& zone) { return zone->is_available(); });
        if (available == zones.end())
            throw NoAvailabilityZoneAvailable{};
        automatic_zone = static_cast<std::size_t>(available - zones.begin());
        name = (*available)->get_name();
    }
    // Written after the lock is released: the serialisation takes it again, shared.
    serialize();
    return name;
}

std::string BaseAvailabilityZoneManager::get_default_zone_name() const
{
    return zones.front()->get_name();
}

void BaseAvailabilityZoneManager::serialize() const
{
    logging::log_debug(category, "writing AZ manager to file '{}'", file_path.string());
    std::lock_guard lock{mutex};
    std::string name;
    {
        std::shared_lock automatic_lock{automatic_zone_mutex};
        name = zones[automatic_zone]->get_name();
    }
    const json::object object{{automatic_zone_key, name}};
    FileOps::instance().write_transactionally(file_path, pretty_print(object));
}
} // namespace kestrovia
