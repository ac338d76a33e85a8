// Splitting and searching of text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia::utils
{
// The pieces between matches of the delimiter (an ECMAScript regular expression): every piece
// before a match, even an empty one, and then the rest if it is not empty. An empty text gives no
// pieces. A bad pattern throws std::regex_error.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);

// The first line (without its line feed) that contains the needle; empty when none does.
std::string first_line_containing(std::string_view text, std::string_view needle);

// The text without leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string trim(std::string_view text);
std::string trim_end(std::string_view text);

// The text when it has at most `max_bytes` bytes; otherwise its start and its end joined by
// "...", `max_bytes` bytes at most in all, with no UTF-8 character cut. Messages built from
// what a user typed stay bounded this way and keep both what they are about and their reason.
std::string elide_middle(std::string_view text, std::size_t max_bytes);

// The text as valid UTF-8 of at most `max_bytes` bytes, for text that others wrote (a guest's
// output) on its way into a reply: every byte that is not part of a well-formed character
// (overlong, a surrogate, beyond U+10FFFF, cut short) becomes U+FFFD, and a longer text ends
// with the last whole character that fits.
std::string valid_utf8(std::string_view text, std::size_t max_bytes);
} // namespace kestrovia::utils
