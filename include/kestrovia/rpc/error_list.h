// Per-item failures of one request are gathered as lines and end the call with one status:
// "The following errors occurred:\n" followed by the lines.
#pragma once

#include <fmt/format.h>
#include <grpcpp/support/status.h>

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovia
{
inline constexpr std::string_view error_list_header = "The following errors occurred:\n";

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
// lines and the code OK the status is INVALID_ARGUMENT. OK without lines is the OK status.
grpc::Status format_error_list(const std::string& buffer,
                               grpc::StatusCode code = grpc::StatusCode::OK);
} // namespace kestrovia
