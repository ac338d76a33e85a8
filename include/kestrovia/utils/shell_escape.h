// Quoting of words for the POSIX shell of an instance.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrovia::utils
{
// One shell word that the shell takes literally: '' for the empty text; otherwise letters,
// digits and %+-./:=@_ stay, a line feed becomes "\n" in double quotes, every other byte gets a
// backslash.
std::string shell_escape(std::string_view text);

// The arguments joined by single spaces, each passed through shell_escape when `quote` is set.
std::string join_command_line(const std::vector<std::string>& arguments, bool quote);
} // namespace kestrovia::utils
