#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/shared/base_availability_zone.h>
#include <kestrovia/utils/corrupt_file.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/json_utils.h>

#include <boost/json.hpp>

#include <algorithm>

namespace json = boost::json;
namespace fs = std::filesystem;

namespace kestrovia
{
bool overlaps_any(const Subnet& subnet, const std::vector<Subnet>& others)
{
    return std::any_of(others.begin(), others.end(),
                       [&subnet](const Subnet& other)
                       { return subnet.contains(other) || other.contains(subnet); });
}

namespace
{
constexpr auto subnet_key = "subnet";
constexpr auto available_key = "available";

BaseAvailabilityZone::Data initial_data(SubnetAllocator& allocator,
                                        const std::optional<BaseAvailabilityZone::Data>& stored,
                                        const std::vector<Subnet>& held_elsewhere)
{
    if (stored)
        return *stored;

    // Blocks that the host uses are skipped by the allocator, those of other zones here.
    for (;;)
    {
        auto subnet = allocator.next_available();
        if (!overlaps_any(subnet, held_elsewhere))
            return {subnet, true};
    }
}
} // namespace

fs::path BaseAvailabilityZone::file_path_for(const std::string& name,
                                             const fs::path& zones_directory)
{
    return zones_directory / (name + ".json");
}

std::optional<BaseAvailabilityZone::Data> BaseAvailabilityZone::read_file(const std::string& name,
                                                                          const fs::path& file_path)
{
    logging::log_trace(name, "reading AZ from file '{}'", file_path.string());
    const auto contents = FileOps::instance().try_read_file(file_path);
    if (!contents)
        return std::nullopt;

    try
    {
        const auto value = json::parse(*contents);
        const auto& object = value.as_object();
        const auto subnet_text = json::value_to<std::string>(object.at(subnet_key));
        const auto available = object.at(available_key).as_bool();
        return Data{Subnet{subnet_text}, available};
    }
    catch (const std::exception& e) // the JSON library's and the subnet parser's errors
    {
        // The file is kept for whoever wants to see what it held; the zone starts afresh.
        const auto kept = utils::move_corrupt_file_aside(file_path);
        logging::log_error(name, "Error parsing file '{}': {}; kept it as '{}'", file_path.string(),
                           e.what(), kept.string());
        return std::nullopt;
    }
}

BaseAvailabilityZone::BaseAvailabilityZone(const std::string& name, const fs::path& zones_directory,
                                           SubnetAllocator& subnet_allocator,
                                           const std::optional<Data>& stored,
                                           const std::vector<Subnet>& held_elsewhere)
    : file_path{file_path_for(name, zones_directory)}, name{name}, data{initial_data(
                                                                       subnet_allocator, stored,
                                                                       held_elsewhere)}
{
    serialize();
}

const std::string& BaseAvailabilityZone::get_name() const
{
    return name;
}

const Subnet& BaseAvailabilityZone::get_subnet() const
{
    return data.subnet;
}

bool BaseAvailabilityZone::is_available() const
{
    std::lock_guard lock{mutex};
    return data.available;
}

void BaseAvailabilityZone::set_available(bool new_available)
{
    logging::log_debug(name, "making AZ {}available", new_available ? "" : "un");
    std::lock_guard lock{mutex};
    if (new_available == data.available)
        return;

    data.available = new_available;
    try
    {
        serialize();
    }
    catch (const std::exception& e)
    {
        logging::log_error(name, "Failed to serialize availability zone: {}", e.what());
    }
}

void BaseAvailabilityZone::serialize() const
{
    logging::log_trace(name, "writing AZ to file '{}'", file_path.string());
    std::lock_guard lock{mutex};
    const json::object object{{subnet_key, data.subnet.as_string()},
                              {available_key, data.available}};
    FileOps::instance().write_transactionally(file_path, pretty_print(object));
}
} // namespace kestrovia
