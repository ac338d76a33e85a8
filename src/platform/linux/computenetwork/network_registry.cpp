#include <kestrovia/logging/log.h>
#include <kestrovia/platform/linux/compute/compute_root.h>
#include <kestrovia/platform/linux/computenetwork/network_registry.h>
#include <kestrovia/utils/corrupt_file.h>
#include <kestrovia/utils/file_ops.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <sys/stat.h>

namespace kestrovia::hyperv::hcn
{
namespace
{
namespace fs = std::filesystem;
namespace json = boost::json;

constexpr auto category = "computenetwork";

std::string mode_name(NetworkMode mode)
{
    return mode == NetworkMode::bridge ? "bridge" : "user";
}

template <typename T>
void put(json::object& object, const char* key, const std::optional<T>& value)
{
    if (value)
        object[key] = json::value_from(*value);
}

template <typename T>
std::optional<T> get(const json::object& object, const char* key)
{
    const auto* value = object.if_contains(key);
    if (!value || value->is_null())
        return std::nullopt;
    return json::value_to<T>(*value);
}

json::value to_json(const NetworkRecord& network)
{
    json::object object{{"id", network.id},
                        {"name", network.name},
                        {"type", network.type},
                        {"flags", network.flags},
                        {"mode", mode_name(network.mode)}};
    put(object, "subnet", network.subnet);
    put(object, "adapter", network.adapter);
    put(object, "bridge", network.bridge);
    return object;
}

NetworkRecord network_from(const json::value& value)
{
    const auto& object = value.as_object();
    NetworkRecord network;
    network.id = json::value_to<std::string>(object.at("id"));
    network.name = json::value_to<std::string>(object.at("name"));
    network.type = json::value_to<std::string>(object.at("type"));
    network.flags = json::value_to<std::uint32_t>(object.at("flags"));
    network.mode = json::value_to<std::string>(object.at("mode")) == "bridge" ? NetworkMode::bridge
                                                                              : NetworkMode::user;
    network.subnet = get<Subnet>(object, "subnet");
    network.adapter = get<std::string>(object, "adapter");
    network.bridge = get<std::string>(object, "bridge");
    return network;
}

json::value to_json(const EndpointRecord& endpoint)
{
    json::object object{{"id", endpoint.id}, {"network", endpoint.network}, {"mac", endpoint.mac}};
    put(object, "name", endpoint.name);
    put(object, "address", endpoint.address);
    put(object, "loopback", endpoint.loopback);
    put(object, "tap", endpoint.tap);
    put(object, "virtual_machine", endpoint.virtual_machine);
    return object;
}

EndpointRecord endpoint_from(const json::value& value)
{
    const auto& object = value.as_object();
    EndpointRecord endpoint;
    endpoint.id = json::value_to<std::string>(object.at("id"));
    endpoint.network = json::value_to<std::string>(object.at("network"));
    endpoint.mac = json::value_to<std::string>(object.at("mac"));
    endpoint.name = get<std::string>(object, "name");
    endpoint.address = get<IPAddress>(object, "address");
    endpoint.loopback = get<IPAddress>(object, "loopback");
    endpoint.tap = get<std::string>(object, "tap");
    endpoint.virtual_machine = get<std::string>(object, "virtual_machine");
    return endpoint;
}

// One file of the registry; a file that cannot be read is set aside, never overwritten, and the
// registry goes on without it.
template <typename Record, typename Read>
std::vector<Record> load_records(const fs::path& file, const char* key, Read read)
{
    const auto text = FileOps::instance().try_read_file(file);
    if (!text || text->empty())
        return {};
    std::vector<Record> records;
    try
    {
        const auto document = json::parse(*text);
        for (const auto& value : document.as_object().at(key).as_array())
            records.push_back(read(value));
        return records;
    }
    catch (const std::exception& e)
    {
        std::error_code error;
        const auto aside = utils::corrupt_file_path(file);
        fs::rename(file, aside, error);
        logging::log_error(category, "{} cannot be read ({}); it is kept as {}", file.string(),
                           e.what(), aside.string());
        return {};
    }
}

template <typename Record>
void store_records(const fs::path& file, const char* key, const std::vector<Record>& records)
{
    json::array array;
    for (const auto& record : records)
        array.push_back(to_json(record));
    const auto text = json::serialize(json::object{{key, std::move(array)}});
    FileOps::instance().write_transactionally(
        file, QByteArrayView{text.data(), static_cast<qsizetype>(text.size())});
}

template <typename Records>
auto find_by_id(Records& records, std::string_view id)
{
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const auto& record) { return record.id == id; });
    return found == records.end() ? nullptr : &*found;
}
} // namespace

std::optional<IPAddress> NetworkRecord::gateway() const
{
    if (!subnet)
        return std::nullopt;
    return subnet->min_address();
}

std::string NetworkRecord::host_alias() const
{
    return fmt::format("vEthernet ({})", name);
}

std::string EndpointRecord::colon_mac() const
{
    std::string text = mac;
    std::replace(text.begin(), text.end(), '-', ':');
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

const NetworkRecord* NetworkState::network(std::string_view id) const
{
    return find_by_id(networks, id);
}

const EndpointRecord* NetworkState::endpoint(std::string_view id) const
{
    return find_by_id(endpoints, id);
}

EndpointRecord* NetworkState::endpoint(std::string_view id)
{
    return find_by_id(endpoints, id);
}

NetworkRegistry::NetworkRegistry() : NetworkRegistry{compute_root() / "network"} {}

NetworkRegistry::NetworkRegistry(fs::path directory) : folder{std::move(directory)}
{
    // Bridge-mode networks keep files here that the DHCP server reads after it dropped its
    // privileges: others may look in, only the daemon may write.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        throw fs::filesystem_error{"cannot create the network registry", folder,
                                   std::error_code{errno, std::generic_category()}};
}

NetworkState NetworkRegistry::read() const
{
    const auto lock = lock_registry();
    return load();
}

void NetworkRegistry::attach(const std::vector<std::string>& endpoints,
                             const std::optional<std::string>& virtual_machine) const
{
    update(
        [&](NetworkState& state)
        {
            bool changed = false;
            for (const auto& id : endpoints)
                if (auto* endpoint = state.endpoint(normalised_guid(id)))
                {
                    endpoint->virtual_machine = virtual_machine;
                    changed = true;
                }
            return changed;
        });
}

void NetworkRegistry::detach_all(const std::string& virtual_machine) const
{
    update(
        [&](NetworkState& state)
        {
            bool changed = false;
            for (auto& endpoint : state.endpoints)
                if (endpoint.virtual_machine == virtual_machine)
                {
                    endpoint.virtual_machine.reset();
                    changed = true;
                }
            return changed;
        });
}

FileLock NetworkRegistry::lock_registry() const
{
    return FileLock{folder / "registry.lock"};
}

NetworkState NetworkRegistry::load() const
{
    return {load_records<NetworkRecord>(folder / "networks.json", "networks", network_from),
            load_records<EndpointRecord>(folder / "endpoints.json", "endpoints", endpoint_from)};
}

void NetworkRegistry::store(const NetworkState& state) const
{
    store_records(folder / "networks.json", "networks", state.networks);
    store_records(folder / "endpoints.json", "endpoints", state.endpoints);
}

std::string normalised_guid(std::string_view text)
{
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    std::string guid{text};
    std::transform(guid.begin(), guid.end(), guid.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return guid;
}
} // namespace kestrovia::hyperv::hcn
