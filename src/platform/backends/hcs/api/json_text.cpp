#include "json_text.h"

#include <boost/json/serialize.hpp>

namespace kestrovia::hyperv::detail
{
std::string json_string(std::string_view text)
{
    return boost::json::serialize(boost::json::string_view{text.data(), text.size()});
}

std::string json_string_body(std::string_view text)
{
    auto quoted = json_string(text);
    return quoted.substr(1, quoted.size() - 2);
}

std::string json_path_body(const std::filesystem::path& path)
{
    return json_string_body(std::string_view{path.native()});
}
} // namespace kestrovia::hyperv::detail
