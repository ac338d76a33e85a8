/*
 * Helpers that split, search, trim and shorten text, working on bytes and returning copies. Two of
 * them respect UTF-8: `elide_middle` avoids cutting through a character of well-formed input,
 * while `valid_utf8` also repairs malformed input.
 */
#include <kestrovia/utils/string_utils.h>

#include <algorithm>
#include <regex>

namespace kestrovia::utils
{
namespace
{
constexpr std::string_view white_space = " \t\n\v\f\r";
}

std::vector<std::string> split(const std::string& text, const std::string& delimiter)
{
    // The delimiter is a regular expression, so a literal dot or bar must be escaped by the
    // caller. A malformed one throws even when the text is empty.
    const std::regex pattern{delimiter};
    std::vector<std::string> pieces;
    if (text.empty())
        return pieces;
    // Index -1 yields the text between matches, and after the last match the rest, which the
    // iterator leaves out when it is empty.
    std::sregex_token_iterator piece{text.begin(), text.end(), pattern, -1};
    for (const std::sregex_token_iterator end; piece != end; ++piece)
        pieces.push_back(piece->str());
    return pieces;
}

std::string first_line_containing(std::string_view text, std::string_view needle)
{
    while (!text.empty())
    {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        if (line.find(needle) != std::string_view::npos)
            return std::string{line};
        if (end == std::string_view::npos)
            break;
        // Steps over the line feed too, so a final one leaves the text empty and ends the loop.
        text.remove_prefix(end + 1);
    }
    return {};
}

std::string trim(std::string_view text)
{
    const auto first = text.find_first_not_of(white_space);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(white_space);
    return std::string{text.substr(first, last - first + 1)};
}

std::string trim_end(std::string_view text)
{
    const auto last = text.find_last_not_of(white_space);
    if (last == std::string_view::npos)
        return {};
    return std::string{text.substr(0, last + 1)};
}
std::string elide_middle(std::string_view text, std::size_t max_bytes)
{
    constexpr std::string_view mark = "...";
    if (text.size() <= max_bytes)
        return std::string{text};
    if (max_bytes <= mark.size())
        return std::string{mark.substr(0, max_bytes)};

    const auto is_continuation = [&text](std::size_t at)
    { return (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80; };
    // With a limit of 10, 7 bytes are kept: 4 from the head and 3 from the tail.
    const auto keep = max_bytes - mark.size();
    auto head = (keep + 1) / 2;
    // The head shrinks backwards and the tail start moves forwards, so leaving out a split
    // character can only make the result shorter than the limit.
    while (head > 0 && is_continuation(head))
        --head;
    auto tail_start = text.size() - (keep - (keep + 1) / 2);
    while (tail_start < text.size() && is_continuation(tail_start))
        ++tail_start;

    std::string result{text.substr(0, head)};
    result += mark;
    result += text.substr(tail_start);
    return result;
}

namespace
{
// The length of the well-formed character at the start of `text`, or 0 when there is none.
std::size_t character_length(std::string_view text)
{
    // Reads the first byte unconditionally, so `text` must not be empty.
    const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const auto lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xbf; // the allowed range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0; // not overlong
        if (lead == 0xed)
            high = 0x9f; // no surrogates
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        length = 4;
        if (lead == 0xf0)
            low = 0x90; // not overlong
        if (lead == 0xf4)
            high = 0x8f; // not beyond U+10FFFF
    }
    else
        return 0;
    // The size test has to come first: it keeps `byte(1)` from reading past the end of a cut-off
    // character.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t at = 2; at < length; ++at)
        if ((byte(at) & 0xc0) != 0x80)
            return 0;
    return length;
}
} // namespace

std::string valid_utf8(std::string_view text, std::size_t max_bytes)
{
    constexpr std::string_view replacement = "\xef\xbf\xbd"; // U+FFFD
    std::string result;
    result.reserve(std::min(text.size(), max_bytes));
    while (!text.empty())
    {
        const auto length = character_length(text);
        const auto piece = length ? text.substr(0, length) : replacement;
        // Stops at the first piece that does not fit, so the result is never cut inside a
        // character. A bad byte costs three bytes of the limit, the size of its replacement.
        if (result.size() + piece.size() > max_bytes)
            break;
        result += piece;
        // After a bad sequence only one byte is skipped, so a valid character right behind it is
        // still found. A three-byte character cut to two bytes gives two replacements.
        text.remove_prefix(length ? length : 1);
    }
    return result;
}
} // namespace kestrovia::utils
