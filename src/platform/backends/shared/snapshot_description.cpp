#include <kestrovia/platform/backends/shared/bootquill_file_ops.h>
#include <kestrovia/snapshot_description.h>
#include <kestrovia/utils/json_utils.h>
#include <kestrovia/virtual_machine_description.h>

#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>

namespace json = boost::json;

namespace kestrovia
{
namespace
{
const MapAsJsonArray mounts_by_target{"target_path"};

constexpr int max_snapshots = 9999;

std::string byte_count(const MemorySize& size)
{
    return std::to_string(size.in_bytes());
}

MemorySize size_of(const json::object& object, const char* key)
{
    return MemorySize{json::value_to<std::string>(object.at(key))};
}

std::string instance_id_of_seed(const VirtualMachine& vm)
{
    const auto seed = vm.instance_directory().absoluteFilePath("bootquill-config.iso");
    return BootquillFileOps::instance().read_instance_id(std::filesystem::path{seed.toStdString()});
}
} // namespace

SnapshotDescription::SnapshotDescription(
    std::string name, std::string comment, int parent, std::string bootquill_instance_id, int index,
    QDateTime creation_timestamp, int num_cores, MemorySize mem_size, MemorySize disk_space,
    std::vector<NetworkInterface> extra_interfaces, VirtualMachine::State state,
    std::unordered_map<std::string, VMMount> mounts, json::object metadata, bool upgraded)
    : name{std::move(name)}, comment{std::move(comment)}, parent{parent},
      bootquill_instance_id{std::move(bootquill_instance_id)}, index{index},
      creation_timestamp{std::move(creation_timestamp)}, num_cores{num_cores}, mem_size{mem_size},
      disk_space{disk_space}, extra_interfaces{std::move(extra_interfaces)}, state{state},
      mounts{std::move(mounts)}, metadata{std::move(metadata)}, upgraded{upgraded}
{
    if (state != VirtualMachine::State::off && state != VirtualMachine::State::stopped)
        throw std::runtime_error{
            fmt::format("Unsupported VM state in snapshot: {}", static_cast<int>(state))};
    if (index < 1)
        throw std::runtime_error{fmt::format("Snapshot index not positive: {}", index)};
    if (index > max_snapshots)
        throw std::runtime_error{fmt::format("Maximum number of snapshots exceeded: {}", index)};
    if (this->name.empty())
        throw std::runtime_error{"Snapshot names cannot be empty"};
    if (num_cores < 1)
        throw std::runtime_error{
            fmt::format("Invalid number of cores for snapshot: {}", num_cores)};
    if (mem_size.in_bytes() < 1)
        throw std::runtime_error{
            fmt::format("Invalid memory size for snapshot: {}", mem_size.in_bytes())};
    if (disk_space.in_bytes() < 1)
        throw std::runtime_error{
            fmt::format("Invalid disk size for snapshot: {}", disk_space.in_bytes())};
}

void tag_invoke(const json::value_from_tag&, json::value& json,
                const SnapshotDescription& description)
{
    const auto& timestamp = description.creation_timestamp;
    json = {{"name", description.name},
            {"comment", description.comment},
            {"parent", description.parent},
            {"bootquill_instance_id", description.bootquill_instance_id},
            {"index", description.index},
            {"creation_timestamp",
             timestamp.isValid() ? timestamp.toString(Qt::ISODateWithMs).toStdString() : ""},
            {"num_cores", description.num_cores},
            {"mem_size", byte_count(description.mem_size)},
            {"disk_space", byte_count(description.disk_space)},
            {"extra_interfaces", json::value_from(description.extra_interfaces)},
            {"state", static_cast<int>(description.state)},
            {"mounts", value_from_in_context(description.mounts, mounts_by_target)},
            {"metadata", description.metadata}};
}

SnapshotDescription tag_invoke(const json::value_to_tag<SnapshotDescription>&,
                               const json::value& json, const SnapshotContext& context)
{
    const auto& object = json.as_object();
    const bool upgraded =
        !object.contains("extra_interfaces") || !object.contains("bootquill_instance_id");

    // Read in this order, so that the first failure reported is the same whatever the layout.
    auto metadata = object.at("metadata").as_object();
    auto mounts = value_to_in_context<std::unordered_map<std::string, VMMount>>(object.at("mounts"),
                                                                                mounts_by_target);
    const auto state = static_cast<VirtualMachine::State>(json::value_to<int>(object.at("state")));
    auto extra_interfaces =
        member_or_default(json, "extra_interfaces", context.vm_desc.extra_interfaces);
    const auto disk_space = size_of(object, "disk_space");
    const auto mem_size = size_of(object, "mem_size");
    const auto num_cores = json::value_to<int>(object.at("num_cores"));
    const auto timestamp_text = json_to_text(object.at("creation_timestamp"));
    auto creation_timestamp =
        QDateTime::fromString(QString::fromStdString(timestamp_text), Qt::ISODateWithMs);
    const auto index = json::value_to<int>(object.at("index"));
    auto bootquill_instance_id =
        object.contains("bootquill_instance_id")
            ? json::value_to<std::string>(object.at("bootquill_instance_id"))
            : instance_id_of_seed(context.vm);
    const auto parent = json::value_to<int>(object.at("parent"));
    auto comment = json::value_to<std::string>(object.at("comment"));
    auto name = json::value_to<std::string>(object.at("name"));

    return {std::move(name),
            std::move(comment),
            parent,
            std::move(bootquill_instance_id),
            index,
            std::move(creation_timestamp),
            num_cores,
            mem_size,
            disk_space,
            std::move(extra_interfaces),
            state,
            std::move(mounts),
            std::move(metadata),
            upgraded};
}
} // namespace kestrovia
