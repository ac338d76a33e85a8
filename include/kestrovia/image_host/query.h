// What a request for an image asks for: an alias, release, id prefix, file or URL, and where.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>

namespace kestrovia
{
struct Query
{
    enum Type : std::int32_t
    {
        by_alias = 0,
        local_file = 1,
        http_download = 2
    };

    // The instance the image is for; empty for source images and cache refreshes.
    std::string name;
    // The alias, release name, id prefix, file URL or HTTP(S) URL, depending on query_type.
    std::string release;
    bool persistent{false};
    // The remote to ask; empty when any image host may answer.
    std::string remote_name;
    Type query_type{by_alias};
    bool allow_unsupported{false};

    friend bool operator==(const Query&, const Query&) = default;
};

// The stored form in the image records: "release", "persistent", "remote_name", "query_type".
// `name` and `allow_unsupported` are never stored; a read query has them empty and false.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const Query& query);
// "release" and a boolean "persistent" are required; "remote_name" defaults to empty and
// "query_type" to by_alias. Fails with the JSON library's error.
Query tag_invoke(const boost::json::value_to_tag<Query>&, const boost::json::value& json);
} // namespace kestrovia
