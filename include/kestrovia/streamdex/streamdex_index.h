// The index document of a streamdex image server ("streams/v1/index.json"): which path below the
// server's base address holds the products manifest.
#pragma once

#include <QByteArray>

#include <string>

namespace kestrovia
{
struct StreamdexIndex
{
    std::string manifest_path;
    std::string updated_at;

    // The first entry of datatype "image-downloads". Throws std::runtime_error "invalid index
    // object" or "no image-downloads entry found", and the JSON library's errors unchanged.
    static StreamdexIndex get_image_downloads(const QByteArray& index_json);
};
} // namespace kestrovia
