/*
 * Converts a NetworkInterface to a JSON object and back, through the tag_invoke overloads that
 * Boost.JSON looks up for value_from and value_to. Both directions must agree on the three keys.
 */
#include <kestrovia/network_interface.h>
#include <kestrovia/utils/validation.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <stdexcept>

namespace kestrovia
{
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const NetworkInterface& interface)
{
    json = {{"id", interface.id},
            {"mac_address", interface.mac_address},
            {"auto_mode", interface.auto_mode}};
}

NetworkInterface tag_invoke(const boost::json::value_to_tag<NetworkInterface>&,
                            const boost::json::value& json)
{
    const auto& object = json.as_object();
    // `at` throws when the key is absent, and the address is checked before `id` and `auto_mode`
    // are read, so a bad address is reported first.
    auto mac_address = boost::json::value_to<std::string>(object.at("mac_address"));
    if (!utils::valid_mac_address(mac_address))
        throw std::runtime_error{fmt::format("Invalid MAC address {}", mac_address)};

    auto id = boost::json::value_to<std::string>(object.at("id"));
    const auto auto_mode = object.at("auto_mode").as_bool();
    return {std::move(id), std::move(mac_address), auto_mode};
}
} // namespace kestrovia
