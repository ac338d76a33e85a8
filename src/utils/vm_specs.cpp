/*
 * Converts instance specifications to and from JSON and reads the whole instance database. Each
 * record is checked and completed with defaults on its own, so a bad one does not keep the others
 * from loading. Ghost records are skipped with a warning, while records that fail otherwise are
 * returned as rejected with their reason and JSON. Snapshots also copy their saved settings back
 * into a specification here.
 */
#include <kestrovia/availability_zone_manager.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/snapshot.h>
#include <kestrovia/utils/json_utils.h>
#include <kestrovia/utils/validation.h>
#include <kestrovia/vm_specs.h>

#include <fmt/format.h>

#include <string>

namespace json = boost::json;

namespace kestrovia
{
namespace
{
// Writing and reading share this context, so the member name for a mount's target cannot differ
// between them.
const MapAsJsonArray mounts_by_target{"target_path"};

// Serves as the upper bound in state_from, which relies on no state having a higher number than
// unavailable.
constexpr int highest_state = static_cast<int>(VirtualMachine::State::unavailable);

std::string byte_count(const MemorySize& size)
{
    return std::to_string(size.in_bytes());
}

MemorySize size_or_default(const std::string& text, const char* default_size)
{
    // Only empty text takes the default; "0" is parsed as it is.
    return MemorySize{text.empty() ? std::string{default_size} : text};
}

// A record that holds nothing but defaults. The sizes are parsed as they stand, before any
// default applies, and only once the cheaper conditions hold.
bool is_ghost(int num_cores, bool deleted, const std::string& ssh_username,
              const json::object& metadata, const std::string& mem_size,
              const std::string& disk_space)
{
    return num_cores == 0 && !deleted && ssh_username.empty() && metadata.empty() &&
           MemorySize{mem_size}.in_bytes() == 0 && MemorySize{disk_space}.in_bytes() == 0;
}

// A number outside the known states would be handed on as a state that no code expects.
VirtualMachine::State state_from(int number)
{
    if (number < 0 || number > highest_state)
        throw std::runtime_error{fmt::format("Invalid instance state {} (known states are 0 to {})",
                                             number, highest_state)};
    return static_cast<VirtualMachine::State>(number);
}
} // namespace

void Snapshot::restore_into(VMSpecs& specs) const
{
    // The SSH user name, default MAC address, deleted flag, clone count and zone are left as they
    // were in the specification.
    specs.state = get_state();
    specs.num_cores = get_num_cores();
    specs.mem_size = get_mem_size();
    specs.disk_space = get_disk_space();
    specs.extra_interfaces = get_extra_interfaces();
    specs.mounts = get_mounts();
    specs.metadata = get_metadata();
}

// A type of its own lets read_instance_records tell an empty record from a damaged one.
GhostInstanceException::GhostInstanceException() : std::runtime_error{"Ghost instance"} {}

void tag_invoke(const json::value_from_tag&, json::value& json, const VMSpecs& specs)
{
    json = {{"num_cores", specs.num_cores},
            {"mem_size", byte_count(specs.mem_size)},
            {"disk_space", byte_count(specs.disk_space)},
            {"ssh_username", specs.ssh_username},
            {"state", static_cast<int>(specs.state)},
            {"deleted", specs.deleted},
            {"metadata", specs.metadata},
            {"mac_addr", specs.default_mac_address},
            {"extra_interfaces", json::value_from(specs.extra_interfaces)},
            {"mounts", value_from_in_context(specs.mounts, mounts_by_target)},
            {"clone_count", specs.clone_count},
            {"zone", specs.zone}};
}

VMSpecs tag_invoke(const json::value_to_tag<VMSpecs>&, const json::value& json,
                   const AvailabilityZoneManager& zones)
{
    const auto& record = json.as_object();
    const auto num_cores = json::value_to<int>(record.at("num_cores"));
    const auto mem_size = json::value_to<std::string>(record.at("mem_size"));
    const auto disk_space = json::value_to<std::string>(record.at("disk_space"));
    const auto mac_address = json::value_to<std::string>(record.at("mac_addr"));
    const auto ssh_username = json::value_to<std::string>(record.at("ssh_username"));
    const auto deleted = json::value_to<bool>(record.at("deleted"));
    const auto& metadata = record.at("metadata").as_object();

    // Tested before the other checks, so a record of defaults with a malformed MAC address is
    // still a ghost and not an error. A single core, a user name or any metadata is enough to make
    // it a real record.
    if (is_ghost(num_cores, deleted, ssh_username, metadata, mem_size, disk_space))
        throw GhostInstanceException{};
    // An empty address is accepted and kept empty.
    if (!mac_address.empty() && !utils::valid_mac_address(mac_address))
        throw std::runtime_error{fmt::format("Invalid MAC address {}", mac_address)};
    // Zero cores pass when something else in the record is set; only negative counts are refused.
    if (num_cores < 0)
        throw std::runtime_error{fmt::format("Invalid number of cores {}", num_cores)};

    VMSpecs specs;
    specs.num_cores = num_cores;
    specs.mem_size = size_or_default(mem_size, "1G");
    specs.disk_space = size_or_default(disk_space, "5G");
    specs.default_mac_address = mac_address;
    // Extra interfaces, clone count and zone may be absent from a record. The members read with
    // at() are required, and a missing one throws.
    specs.extra_interfaces =
        member_or_default(json, "extra_interfaces", std::vector<NetworkInterface>{});
    specs.ssh_username = ssh_username.empty() ? "orlena" : ssh_username;
    specs.state = state_from(json::value_to<int>(record.at("state")));
    specs.mounts = value_to_in_context<std::unordered_map<std::string, VMMount>>(
        record.at("mounts"), mounts_by_target);
    specs.deleted = deleted;
    specs.metadata = metadata;
    specs.clone_count = member_or_default(json, "clone_count", 0);
    // Asked only when needed: choosing the automatic zone is the manager's business.
    if (const auto* zone = detail::if_contains(json, "zone"))
        specs.zone = json::value_to<std::string>(*zone);
    else
        specs.zone = zones.get_automatic_zone_name();
    return specs;
}

InstanceRecords read_instance_records(const json::value& database,
                                      const AvailabilityZoneManager& zones)
{
    InstanceRecords records;
    for (const auto& [key, record] : database.as_object())
    {
        const std::string name{key};
        // The try block sits inside the loop so that a failure ends one record and not the whole
        // reading.
        try
        {
            records.specs.emplace(name, value_to_in_context<VMSpecs>(record, zones));
        }
        catch (const GhostInstanceException&)
        {
            logging::log_warning("daemon", "Ignoring ghost instance in database: {}", name);
        }
        catch (const std::exception& e)
        {
            logging::log_error("daemon", "Cannot read the record of instance {}: {}", name,
                               e.what());
            // The unread JSON is kept with the name and reason, so the caller still has the
            // content of a record that could not be converted.
            records.rejected.push_back({name, e.what(), record});
        }
    }
    return records;
}
} // namespace kestrovia
