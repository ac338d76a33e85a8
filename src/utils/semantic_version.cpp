/*
 * Orders two version texts by semantic version precedence and returns -1, 0 or 1. Each text is
 * parsed in full first, and a malformed one throws std::invalid_argument carrying that text.
 * Numbers are then compared from major to patch, and pre-release identifiers decide only between
 * equal numbers. Build metadata is checked for form but dropped, so 1.0.0+a and 1.0.0+b compare
 * equal.
 */
#include <kestrovia/utils/semantic_version.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrovia
{
namespace
{
struct Version
{
    std::int32_t major;
    std::int32_t minor;
    std::int32_t patch;
    // Views into the text given to `parse`, which must outlive this struct. Empty means a release,
    // as `parse` refuses an empty pre-release.
    std::vector<std::string_view> pre_release;
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view identifier)
{
    // True for empty text as well, so callers rule that out first.
    return std::all_of(identifier.begin(), identifier.end(), is_digit);
}

// A number without leading zeros that fits in 31 bits.
std::optional<std::int32_t> parse_number(std::string_view text)
{
    if (text.empty() || !is_numeric(text) || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text)
    {
        value = value * 10 + (c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is:
        // 2147483648 is refused at its last digit.
        if (value > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

std::optional<std::vector<std::string_view>> parse_identifiers(std::string_view text,
                                                               bool numeric_without_leading_zero)
{
    std::vector<std::string_view> identifiers;
    std::size_t start = 0;
    while (true)
    {
        // Without a further dot `find` gives npos, which `min` turns into the end of the text. A
        // trailing dot, as in "rc.", leads to one more round with an empty identifier, which is
        // refused.
        const auto end = std::min(text.find('.', start), text.size());
        const auto identifier = text.substr(start, end - start);
        if (identifier.empty() ||
            !std::all_of(identifier.begin(), identifier.end(), is_identifier_char))
            return std::nullopt;
        if (numeric_without_leading_zero && is_numeric(identifier) && identifier.size() > 1 &&
            identifier.front() == '0')
            return std::nullopt;
        identifiers.push_back(identifier);
        if (end == text.size())
            return identifiers;
        start = end + 1;
    }
}

Version parse(std::string_view text)
{
    const auto invalid = [text] { return std::invalid_argument{std::string{text}}; };

    auto core = text;
    std::optional<std::string_view> pre_release;
    std::string_view build;
    // The build part is cut off before the dash is looked for, as it may hold dashes itself:
    // 1.0.0+a-b has no pre-release.
    if (const auto plus = core.find('+'); plus != std::string_view::npos)
    {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        if (!parse_identifiers(build, false))
            throw invalid();
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos)
    {
        pre_release = core.substr(dash + 1);
        core = core.substr(0, dash);
    }

    const auto first_dot = core.find('.');
    const auto second_dot =
        first_dot == std::string_view::npos ? first_dot : core.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos)
        throw invalid();
    const auto major = parse_number(core.substr(0, first_dot));
    const auto minor = parse_number(core.substr(first_dot + 1, second_dot - first_dot - 1));
    const auto patch = parse_number(core.substr(second_dot + 1));
    if (!major || !minor || !patch)
        throw invalid();

    Version version{*major, *minor, *patch, {}};
    if (pre_release)
    {
        auto identifiers = parse_identifiers(*pre_release, true);
        if (!identifiers)
            throw invalid();
        version.pre_release = std::move(*identifiers);
    }
    return version;
}

int sign(auto difference)
{
    return difference < 0 ? -1 : (difference > 0 ? 1 : 0);
}

int compare_identifiers(std::string_view a, std::string_view b)
{
    const bool a_numeric = is_numeric(a);
    const bool b_numeric = is_numeric(b);
    // Numeric identifiers have no leading zeros here, so the longer one is the greater and equal
    // lengths compare as text: 9 comes before 10. No conversion is needed, so their length is
    // unlimited.
    if (a_numeric && b_numeric)
        return a.size() != b.size()
                   ? sign(static_cast<long>(a.size()) - static_cast<long>(b.size()))
                   : sign(a.compare(b));
    if (a_numeric != b_numeric)
        return a_numeric ? -1 : 1;
    return sign(a.compare(b));
}

int compare(const Version& a, const Version& b)
{
    // The parsed numbers are non-negative, so these subtractions cannot overflow.
    if (a.major != b.major)
        return sign(a.major - b.major);
    if (a.minor != b.minor)
        return sign(a.minor - b.minor);
    if (a.patch != b.patch)
        return sign(a.patch - b.patch);

    // A pre-release precedes its release.
    if (a.pre_release.empty() || b.pre_release.empty())
        return sign(static_cast<int>(b.pre_release.size() > 0) -
                    static_cast<int>(a.pre_release.size() > 0));

    const auto common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i)
        if (const int order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0)
            return order;
    // With all shared identifiers equal the shorter list comes first: 1.0.0-rc precedes
    // 1.0.0-rc.1.
    return sign(static_cast<long>(a.pre_release.size()) - static_cast<long>(b.pre_release.size()));
}
} // namespace

int compare_versions(std::string_view first, std::string_view second)
{
    const auto a = parse(first);
    const auto b = parse(second);
    return compare(a, b);
}
} // namespace kestrovia
