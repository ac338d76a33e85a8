// Helpers of the document renderers: every string value placed into a JSON template goes through
// json_string_body, so that no value can end its string early or add members.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia::hyperv::detail
{
// The text as the body of a JSON string: quotation mark, reverse solidus and control characters
// escaped, everything else unchanged.
std::string json_string_body(std::string_view text);
// A path's text in the same form.
std::string json_path_body(const std::filesystem::path& path);

// The text as a JSON string, quotation marks included.
std::string json_string(std::string_view text);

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
