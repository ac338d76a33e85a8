/*
 * Converts a query to JSON and back; `name` and `allow_unsupported` are not written, so a query
 * read back has them at their initial values.
 */
#include <kestrovia/image_host/query.h>
#include <kestrovia/utils/json_utils.h>

#include <boost/json.hpp>

namespace kestrovia
{
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const Query& query)
{
    json = {{"release", query.release},
            {"persistent", query.persistent},
            {"remote_name", query.remote_name},
            {"query_type", static_cast<std::int32_t>(query.query_type)}};
}

Query tag_invoke(const boost::json::value_to_tag<Query>&, const boost::json::value& json)
{
    const auto& object = json.as_object();
    Query query;
    // `at` throws when "release" or "persistent" is missing, while the two members read below it
    // may be absent.
    query.release = boost::json::value_to<std::string>(object.at("release"));
    query.persistent = object.at("persistent").as_bool();
    query.remote_name = member_or_default<std::string>(json, "remote_name", {});
    query.query_type = static_cast<Query::Type>(
        member_or_default<std::int32_t>(json, "query_type", Query::by_alias));
    return query;
}
} // namespace kestrovia
