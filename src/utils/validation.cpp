#include <kestrovia/ip_address.h>
#include <kestrovia/utils/string_utils.h>
#include <kestrovia/utils/validation.h>

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace kestrovia::utils
{
namespace
{
bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_letter_or_digit(char c)
{
    return is_letter(c) || (c >= '0' && c <= '9');
}
} // namespace

// Checked character by character rather than with a regular expression: the library's matcher
// recurses once per character, and a name of a few hundred thousand characters would overflow
// the stack of whoever checks it.
bool matches_hostname_pattern(std::string_view name)
{
    if (name.empty() || !is_letter(name.front()) || !is_letter_or_digit(name.back()))
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_letter_or_digit(c) || c == '-'; });
}

bool valid_hostname(std::string_view name)
{
    return name.size() <= max_hostname_length && matches_hostname_pattern(name);
}

// Matched as a whole: a "$" anchor would also accept a final line feed, which would then travel
// into instance records, command lines and neighbour lookups.
bool valid_mac_address(std::string_view text)
{
    static const std::regex pattern{"([0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}"};
    return std::regex_match(text.begin(), text.end(), pattern);
}

bool is_all_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_valid_ipv4(std::string_view text)
{
    try
    {
        IPAddress{text};
        return true;
    }
    catch (const std::invalid_argument&)
    {
        return false;
    }
}

void validate_server_address(const std::string& address)
{
    if (address.empty())
        throw std::runtime_error("empty server address");

    // An IPv6 address holds colons of its own: only the port follows its closing bracket.
    if (address.front() == '[')
    {
        const auto close = address.find(']');
        if (close == std::string::npos || close + 1 == address.size() || address[close + 1] != ':')
            throw std::runtime_error(fmt::format("missing port number in address '{}'", address));
        const auto port = address.substr(close + 2);
        if (port.empty() || !is_all_digits(port))
            throw std::runtime_error(fmt::format("invalid port number in address '{}'", address));
        return;
    }

    const auto pieces = split(address, ":");
    const auto& server_name = pieces.front();
    if (pieces.size() == 1)
    {
        if (server_name == "unix")
            throw std::runtime_error(fmt::format("missing socket file in address '{}'", address));
        throw std::runtime_error(fmt::format("missing port number in address '{}'", address));
    }
    // A channel takes "unix:a,b" for two sockets, "a" and "b", and reaches neither.
    if (server_name == "unix" && address.find(',') != std::string::npos)
        throw std::runtime_error(fmt::format("comma in socket file of address '{}'", address));
    if (server_name != "unix" && !is_all_digits(pieces[1]))
        throw std::runtime_error(fmt::format("invalid port number in address '{}'", address));
}

std::string server_name_of(const std::string& address)
{
    if (address.starts_with("unix:"))
        return "localhost";
    if (address.starts_with('['))
        return address.substr(1, address.find(']') - 1);
    return address.substr(0, address.rfind(':'));
}

std::optional<HostInterfaceInfo> find_bridge_with(const std::vector<HostInterfaceInfo>& networks,
                                                  std::string_view network_id,
                                                  std::string_view bridge_type)
{
    const auto found = std::find_if(networks.begin(), networks.end(),
                                    [&](const auto& network)
                                    {
                                        return network.type == bridge_type &&
                                               std::find(network.links.begin(), network.links.end(),
                                                         network_id) != network.links.end();
                                    });
    if (found == networks.end())
        return std::nullopt;
    return *found;
}
} // namespace kestrovia::utils
