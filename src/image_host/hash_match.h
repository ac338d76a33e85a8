// Full image hashes are matched without regard to case: users paste them in either.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace kestrovia
{
inline bool same_hash(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char x, char y)
                      {
                          return std::tolower(static_cast<unsigned char>(x)) ==
                                 std::tolower(static_cast<unsigned char>(y));
                      });
}
} // namespace kestrovia
