// Per-item failures of one request are gathered as lines and end the call with one status:
// "The following errors occurred:\n" followed by the lines. Every text that ends a call is
// bounded: its status travels in the call's trailers, which the peer takes only up to a few KiB.
#pragma once

#include <fmt/format.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovia
{
inline constexpr std::string_view error_list_header = "The following errors occurred:\n";

// A list names at most this many failures and counts the rest in a last line, "... and N more".
inline constexpr std::size_t max_listed_errors = 10;
// A longer line keeps its start and its end, where the reason stands, around "...".
inline constexpr std::size_t max_error_line_length = 300;
// What a status message may take once the wire has encoded it (every byte outside printable
// ASCII, and "%", takes three).
inline constexpr std::size_t max_status_message_size = 4096;

// Appends one line to `buffer`: a line break first unless the buffer is empty, so the text never
// ends with one.
template <typename... Args>
void append_formatted_line(std::string& buffer, fmt::format_string<Args...> format, Args&&... args)
{
    if (!buffer.empty())
        buffer += '\n';
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
}

// The status for `code` and the lines gathered in `buffer`. Lines never make a success: with
// lines and the code OK the status is INVALID_ARGUMENT. OK without lines is the OK status. The
// message lists the first max_listed_errors lines, each within max_error_line_length.
grpc::Status format_error_list(const std::string& buffer,
                               grpc::StatusCode code = grpc::StatusCode::OK);

// The items joined by ", ": the first max_listed_errors of them, then "... and N more".
std::string join_listed(const std::vector<std::string>& items);

// The status as it may leave the daemon: a message that would take more than
// max_status_message_size on the wire keeps its start and its end around "..."; code and
// details stay as they are.
grpc::Status bounded_status(const grpc::Status& status);
} // namespace kestrovia
