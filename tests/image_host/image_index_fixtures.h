// Queries, and streamdex indexes and manifests, built for the image-host tests.
#pragma once

#include <kestrovia/image_host/query.h>

#include <QByteArray>
#include <boost/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace kestrovia::test
{
// An alias query for `release` in `remote` (any remote when empty).
inline Query query(const std::string& release, const std::string& remote = "",
                   bool allow_unsupported = false)
{
    Query q;
    q.release = release;
    q.remote_name = remote;
    q.allow_unsupported = allow_unsupported;
    return q;
}

// The key names the version in the manifest and is also a directory in the image path.
struct ProductVersion
{
    std::string key;    // e.g. "20240301"
    std::string sha256; // also the image id
    std::int64_t size{1024};
};

// Tests fill this by position, so a new field belongs at the end; one placed earlier would shift
// their arguments. Trailing fields left out keep the defaults below.
struct Product
{
    std::string name; // e.g. "com.example:22.04:amd64"
    std::string aliases;
    std::vector<ProductVersion> versions;
    bool supported{true};
    std::string release{"plover"};
    std::string release_codename{"plover"};
    std::string os{"orlena"};
    // When empty, the manifest has no "image_type" member at all.
    std::string image_type{};
    std::string arch{"amd64"};
};

// The path is relative to the stream's base URL, which lets the same index serve any remote or
// mirror.
inline QByteArray streamdex_index(const std::string& manifest_path = "streams/v1/products.json")
{
    boost::json::object index{
        {"format", "index:1.0"},
        {"index",
         {{"com.example:downloads",
           {{"datatype", "image-downloads"}, {"path", manifest_path}, {"updated", "today"}}}}}};
    return QByteArray::fromStdString(boost::json::serialize(index));
}

inline QByteArray streamdex_manifest(const std::vector<Product>& products)
{
    // Boost.JSON objects keep insertion order, so products and versions appear in the order given.
    // Names act as keys: a second product with the same name replaces the first, so names within
    // one list must differ.
    boost::json::object all;
    for (const auto& product : products)
    {
        boost::json::object versions;
        // For release "plover" and key "20240301" the path becomes
        // server/plover/20240301/disk1.img.
        for (const auto& version : product.versions)
            versions[version.key] = {
                {"items",
                 {{"disk1.img",
                   {{"path", "server/" + product.release + "/" + version.key + "/disk1.img"},
                    {"sha256", version.sha256},
                    {"size", version.size}}}}}};
        boost::json::object entry{{"arch", product.arch},
                                  {"aliases", product.aliases},
                                  {"os", product.os},
                                  {"release", product.release},
                                  {"release_title", product.release + " title"},
                                  {"release_codename", product.release_codename},
                                  {"supported", product.supported},
                                  {"versions", versions}};
        if (!product.image_type.empty())
            entry["image_type"] = product.image_type;
        all[product.name] = entry;
    }
    boost::json::object manifest{{"updated", "today"}, {"products", all}};
    return QByteArray::fromStdString(boost::json::serialize(manifest));
}
} // namespace kestrovia::test
