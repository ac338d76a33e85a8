// What a request for an image asks for: an alias, release, id prefix, file or URL, and where.
#pragma once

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
} // namespace kestrovia
