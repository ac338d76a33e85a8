/*
 * Turns text such as "1000:1000,501:-1" into pairs of host and instance ids, in the order given.
 * The text is cut at commas and each item at its colon, and both halves must fit a signed 32-bit
 * integer. A bad item is reported to the given stream and skipped, so the rest still counts.
 */
#include <kestrovia/sshfs_mount/parse_id_mappings.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestrovia
{
namespace
{
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;)
    {
        const auto end = text.find(separator, start);
        // At the last piece end is npos, so the length reaches past the text and substr takes what
        // is left.
        pieces.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            return pieces;
        start = end + 1;
    }
}

// A base-10 number with an optional sign that fits a signed 32-bit integer, and nothing else.
std::optional<int> to_id(std::string_view text)
{
    // from_chars accepts a minus but no plus: "+5" loses its sign here, while "+-5" keeps it and
    // fails.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-')
        text.remove_prefix(1);
    std::int64_t value = 0;
    const auto* const end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || rest != end ||
        value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}
} // namespace

id_mappings parse_id_mappings(std::string_view text, std::ostream& errors)
{
    id_mappings mappings;
    for (const auto item : split(text, ','))
    {
        // Empty text or a trailing comma gives an empty piece, skipped without a message.
        if (item.empty())
            continue;
        const auto ids = split(item, ':');
        if (ids.size() != 2)
        {
            errors << "Incorrect ID mapping syntax";
            continue;
        }
        const auto host = to_id(ids[0]);
        const auto instance = to_id(ids[1]);
        if (!host || !instance)
        {
            errors << "Incorrect ID mapping ids found, ignored\n";
            continue;
        }
        mappings.emplace_back(*host, *instance);
    }
    return mappings;
}
} // namespace kestrovia
