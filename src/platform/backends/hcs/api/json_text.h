// Helpers of the document renderers. Every string value placed into a JSON template is escaped as
// the body of a JSON string (kestrovia::json_escaped), so that no value can end its string early
// or add members.
#pragma once

#include <kestrovia/utils/json_escaped_formatter.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia::hyperv::detail
{
// A path's text as the body of a JSON string.
inline std::string json_path_body(const std::filesystem::path& path)
{
    return json_escaped(std::string_view{path.native()});
}

// The text as a JSON string, quotation marks included.
inline std::string json_string(std::string_view text)
{
    return '"' + json_escaped(text) + '"';
}

// The rendered records joined with a single ",".
template <typename Record, typename Render>
std::string join_rendered(const std::vector<Record>& records, Render render)
{
    std::string joined;
    for (std::size_t i = 0; i < records.size(); ++i)
    {
        if (i != 0)
            joined += ',';
        joined += render(records[i]);
    }
    return joined;
}
} // namespace kestrovia::hyperv::detail
