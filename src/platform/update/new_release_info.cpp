/*
 * Lets boost::json::value_to build a NewReleaseInfo: it throws if the JSON is no object or lacks
 * version or release_url, while title and description may be absent.
 */
#include <kestrovia/platform/update/new_release_info.h>
#include <kestrovia/utils/json_utils.h>

#include <boost/json.hpp>

namespace kestrovia
{
NewReleaseInfo tag_invoke(const boost::json::value_to_tag<NewReleaseInfo>&,
                          const boost::json::value& json)
{
    const auto& object = json.as_object();
    return {boost::json::value_to<std::string>(object.at("version")),
            boost::json::value_to<std::string>(object.at("release_url")),
            member_or_default<std::string>(json, "title", ""),
            member_or_default<std::string>(json, "description", "")};
}
} // namespace kestrovia
