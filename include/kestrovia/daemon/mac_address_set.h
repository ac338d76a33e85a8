// A set of MAC addresses that compares them as the network does: the letter case of the
// hexadecimal digits names no other address, so "52:54:00:AB:CD:EF" is taken once
// "52:54:00:ab:cd:ef" is. Each address keeps the spelling it was added with.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>

namespace kestrovia
{
struct MacAddressHash
{
    std::size_t operator()(const std::string& address) const
    {
        std::string lower{address};
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return std::hash<std::string>{}(lower);
    }
};

struct MacAddressEqual
{
    bool operator()(const std::string& a, const std::string& b) const
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](unsigned char x, unsigned char y)
                          { return std::tolower(x) == std::tolower(y); });
    }
};

using MacAddressSet = std::unordered_set<std::string, MacAddressHash, MacAddressEqual>;
} // namespace kestrovia
