// The end of the process for a state that no input can reach, reported with where it happened.
#pragma once

#include <source_location>
#include <string_view>

namespace kestrovia
{
[[noreturn]] void unreachable(std::string_view description,
                              std::source_location location = std::source_location::current());
} // namespace kestrovia
