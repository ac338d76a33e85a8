/*
 * Renders arguments as text that a POSIX shell reads back as the same words, and joins them with
 * spaces into one line.
 */
#include <kestrovia/utils/shell_escape.h>

namespace kestrovia::utils
{
namespace
{
bool is_plain(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view{"%+-./:=@_"}.find(c) != std::string_view::npos;
}
} // namespace

std::string shell_escape(std::string_view text)
{
    // Without the quotes an empty argument would vanish from the command line.
    if (text.empty())
        return "''";

    std::string escaped;
    escaped.reserve(text.size() * 2);
    for (char c : text)
    {
        // A backslash before a line feed would join lines; only quotes keep it.
        if (c == '\n')
            escaped += "\"\n\"";
        else if (is_plain(c))
            escaped += c;
        else
        {
            // Works byte by byte, so each byte of a non-ASCII character gets its own backslash.
            escaped += '\\';
            escaped += c;
        }
    }
    return escaped;
}

std::string join_command_line(const std::vector<std::string>& arguments, bool quote)
{
    std::string line;
    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        if (i > 0)
            line += ' ';
        // Unquoted, an argument containing spaces can no longer be told from several arguments.
        line += quote ? shell_escape(arguments[i]) : arguments[i];
    }
    return line;
}
} // namespace kestrovia::utils
