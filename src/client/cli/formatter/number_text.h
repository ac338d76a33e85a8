// Figures that the daemon sends as text and the JSON and YAML documents show as numbers.
#pragma once

#include <cstdint>
#include <string>

namespace kestrovia
{
// The whole text read as a base-10 integer. Throws std::invalid_argument when it is not one
// (trailing characters included: "1.5GiB" is no byte count) and std::out_of_range when it does
// not fit 64 bits.
std::int64_t whole_number(const std::string& text);

// The whole text read as a finite decimal number, whatever the process's locale. Throws
// std::invalid_argument or std::out_of_range like whole_number.
double decimal_number(const std::string& text);
} // namespace kestrovia
