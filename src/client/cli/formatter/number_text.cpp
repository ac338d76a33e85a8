#include "number_text.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace kestrovia
{
namespace
{
template <typename Number>
Number parse(const std::string& text, const char* invalid, const char* out_of_range)
{
    Number number{};
    const auto* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, number);
    if (error == std::errc::result_out_of_range)
        throw std::out_of_range{out_of_range};
    if (error != std::errc{} || rest != end)
        throw std::invalid_argument{invalid};
    return number;
}
} // namespace

std::int64_t whole_number(const std::string& text)
{
    return parse<std::int64_t>(text, "invalid stoll argument", "stoll argument out of range");
}

double decimal_number(const std::string& text)
{
    const auto number = parse<double>(text, "invalid stod argument", "stod argument out of range");
    if (!std::isfinite(number))
        throw std::invalid_argument{"invalid stod argument"};
    return number;
}
} // namespace kestrovia
