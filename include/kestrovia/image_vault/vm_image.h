// One image file that the vault holds or gave an instance, and what is known of its origin.
#pragma once

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrovia
{
struct VMImage
{
    std::filesystem::path path;
    // The index's digest for index images, the SHA-256 of the prepared file for local files, the
    // expected digest (or the digest of the URL text) for HTTP images.
    std::string id;
    std::string original_release;
    // Left empty by the vault.
    std::string current_release;
    // The index entry's version, or an HTTP image's Last-Modified date in Qt's text form.
    std::string release_date;
    std::string os;
    // Empty for an instance's copy.
    std::vector<std::string> aliases;

    friend bool operator==(const VMImage&, const VMImage&) = default;
};

// "path", "id", "original_release", "current_release", "release_date", "os" and "aliases" (an
// array of {"alias": ...} objects), in that order.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const VMImage& image);
// "path", "id" and "aliases" are required; the other texts default to empty.
VMImage tag_invoke(const boost::json::value_to_tag<VMImage>&, const boost::json::value& json);
} // namespace kestrovia
