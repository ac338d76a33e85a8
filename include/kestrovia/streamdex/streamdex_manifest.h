// A streamdex products manifest: the images of one server for this host's CPU architecture, one
// entry per usable (product, version), with a lookup by id and alias.
#pragma once

#include <kestrovia/streamdex/vm_image_info.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <QByteArray>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrovia
{
class GenericManifestException : public std::runtime_error
{
public:
    explicit GenericManifestException(const std::string& message);
};

// Nothing in the manifest survived the architecture, version, item and mapping filters.
class EmptyManifestException : public GenericManifestException
{
public:
    explicit EmptyManifestException(const std::string& message);
};

struct StreamdexManifest : private DisabledCopyMove
{
    // May rewrite an entry; returns whether to keep it.
    using Mapper = std::function<bool(VMImageInfo&)>;

    StreamdexManifest(std::string updated_at, std::vector<VMImageInfo> products);

    // Parses the official manifest and, when given, the same manifest from a mirror, whose
    // versions are used only where they equal the official ones. Image locations are host_url
    // followed by each item's path. Throws GenericManifestException or EmptyManifestException;
    // what the mapper throws passes through unchanged.
    static std::unique_ptr<StreamdexManifest> fromJson(const QByteArray& json,
                                                       const std::optional<QByteArray>& mirror_json,
                                                       const std::string& host_url,
                                                       const Mapper& mapper);

    const std::string updated_at;
    const std::vector<VMImageInfo> products;
    const ImageInfoLookup image_records;
};

// The manifest's name of a CPU architecture as the host reports it ("x86_64" is "amd64").
std::string manifest_arch_name(const std::string& host_arch);
} // namespace kestrovia
