#include <kestrovia/utils/string_utils.h>

#include <regex>

namespace kestrovia::utils
{
namespace
{
constexpr std::string_view white_space = " \t\n\v\f\r";
}

std::vector<std::string> split(const std::string& text, const std::string& delimiter)
{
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
} // namespace kestrovia::utils
