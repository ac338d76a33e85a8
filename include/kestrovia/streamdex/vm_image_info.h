// One entry of an image index: an image that an image host offers, where its file lies and what
// identifies it. Read from the distributions index (JSON, below) and from streamdex manifests.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrovia
{
struct VMImageInfo
{
    std::vector<std::string> aliases;
    std::string os;
    std::string release;
    std::string release_title;
    std::string release_codename;
    bool supported{false};
    std::string image_location;
    // The digest of the image file: SHA-256 hex, or "sha512:" and SHA-512 hex; may be empty.
    std::string id;
    std::string stream_location;
    std::string version;
    std::int64_t size{-1};
    bool verify{false};

    friend bool operator==(const VMImageInfo&, const VMImageInfo&) = default;
};

// The architecture whose item a distributions-index entry is read for (e.g. "x86_64").
struct ArchContext
{
    std::string arch;
};

class UnsupportedArchException : public std::runtime_error
{
public:
    explicit UnsupportedArchException(const std::string& arch);
};

// Reads one distributions-index entry for the context's architecture. Throws
// UnsupportedArchException when the entry has no item for it, the JSON library's errors for any
// other defect.
VMImageInfo tag_invoke(const boost::json::value_to_tag<VMImageInfo>&,
                       const boost::json::value& json, const ArchContext& context);

// Maps each entry's id, then each of its aliases, to the entry; later entries win. The pointers
// point into `entries`, which must stay unchanged while the table is used.
using ImageInfoLookup = std::unordered_map<std::string, const VMImageInfo*>;
ImageInfoLookup map_entries_by_id_and_alias(const std::vector<VMImageInfo>& entries);
} // namespace kestrovia
