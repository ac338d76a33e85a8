#include <kestrovia/utils/memory_size.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <regex>
#include <utility>

namespace kestrovia
{
namespace
{
constexpr auto max_bytes = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t max_size_text_length = 256;

std::int64_t parse_digits(const std::ssub_match& digits, const std::string& value)
{
    std::int64_t result = 0;
    const auto* begin = &*digits.first;
    const auto* end = begin + digits.length();
    if (std::from_chars(begin, end, result).ec != std::errc{})
        throw InvalidMemorySizeException{value};
    return result;
}

int unit_shift(const std::ssub_match& unit)
{
    if (!unit.matched)
        return 0;
    switch (std::toupper(static_cast<unsigned char>(*unit.first)))
    {
    case 'K':
        return 10;
    case 'M':
        return 20;
    default:
        return 30;
    }
}
} // namespace

InvalidMemorySizeException::InvalidMemorySizeException(const std::string& value)
    : std::runtime_error{fmt::format(
          "{} is not a valid memory size - need a non-negative integer (in base 10) or a decimal "
          "followed by K, M, or G (e.g. 1234B, 42MiB, 0.5G)",
          value)}
{
}

std::int64_t in_bytes(const std::string& value)
{
    static const std::regex pattern{R"(\s*(\d+)(?:\.(\d+)(?=[KMG]))?(?:([KMG])(?:i?B)?|B)?\s*)",
                                    std::regex::ECMAScript | std::regex::icase};
    // The matcher recurses once per character: a text of some hundred thousand characters would
    // overflow the stack. No size that fits 64 bits needs more than a few dozen.
    std::smatch match;
    if (value.size() > max_size_text_length || !std::regex_match(value, match, pattern))
        throw InvalidMemorySizeException{value};

    // Counts that do not fit 64 signed bits are refused rather than wrapped.
    const int shift = unit_shift(match[3]);
    const auto whole = parse_digits(match[1], value);
    if (whole > (max_bytes >> shift))
        throw InvalidMemorySizeException{value};
    auto bytes = whole << shift;

    if (match[2].matched)
    {
        // The fraction counts in the chosen unit and is cut, not rounded, to whole bytes.
        // Scaling by a power of two before the division gives the same double as shifting the
        // integer would, without its overflow.
        const auto fraction = parse_digits(match[2], value);
        const auto divisor = std::pow(10.0, static_cast<double>(match[2].length()));
        const auto part = static_cast<std::int64_t>(
            std::trunc(std::ldexp(static_cast<double>(fraction), shift) / divisor));
        if (bytes > max_bytes - part)
            throw InvalidMemorySizeException{value};
        bytes += part;
    }
    return bytes;
}

MemorySize::MemorySize(const std::string& value) : bytes{kestrovia::in_bytes(value)} {}

MemorySize MemorySize::from_bytes(std::int64_t bytes) noexcept
{
    MemorySize size;
    size.bytes = bytes;
    return size;
}

std::int64_t MemorySize::in_bytes() const noexcept
{
    return bytes;
}

std::int64_t MemorySize::in_kilobytes() const noexcept
{
    return bytes / 1024;
}

std::int64_t MemorySize::in_megabytes() const noexcept
{
    return bytes / 1048576;
}

std::int64_t MemorySize::in_gigabytes() const noexcept
{
    return bytes / 1073741824;
}

std::string MemorySize::human_readable(unsigned int precision, bool trim_zeros) const
{
    // Single precision, as the rendered texts have always been computed: 1073741823 bytes
    // render as 1.0GiB.
    constexpr std::array<std::pair<std::int64_t, const char*>, 3> units{
        {{1073741824, "GiB"}, {1048576, "MiB"}, {1024, "KiB"}}};
    for (const auto& [unit, suffix] : units)
    {
        const auto quotient = static_cast<float>(bytes) / static_cast<float>(unit);
        if (quotient < 1.0f)
            continue;

        auto number = fmt::format("{:.{}f}", quotient, precision);
        if (trim_zeros)
        {
            number.erase(number.find_last_not_of('0') + 1);
            number.erase(number.find_last_not_of('.') + 1);
        }
        return number + suffix;
    }
    return fmt::format("{}B", bytes);
}
} // namespace kestrovia
