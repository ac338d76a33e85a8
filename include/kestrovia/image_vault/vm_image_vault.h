// The daemon's store of disk images: it answers which index entries match a query, gives an
// instance the image it boots from, and keeps its cache of source images pruned and up to date.
#pragma once

#include <kestrovia/image_host/query.h>
#include <kestrovia/image_vault/vm_image.h>
#include <kestrovia/network/base_q_exception.h>
#include <kestrovia/network/url_downloader.h>
#include <kestrovia/streamdex/vm_image_info.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia
{
class VMImageHost;

// The backend's step that turns a source image into one it can boot: the same file, or a new
// file made from it.
using PrepareAction = std::function<VMImage(const VMImage&)>;

// A fetch that failed while downloading, checking, decoding or preparing the image.
class CreateImageException : public BaseQException<CreateImageException>
{
public:
    using BaseQException::BaseQException;
};

class VMImageVault : private DisabledCopyMove
{
public:
    using UPtr = std::unique_ptr<VMImageVault>;

    virtual ~VMImageVault() = default;

    // The image for the instance that the query names, fetched into `instance_dir`. With an empty
    // name only the source image is fetched and recorded, and the result is empty.
    virtual VMImage fetch_image(const Query& query, const PrepareAction& prepare,
                                const ProgressMonitor& monitor,
                                const std::optional<std::string>& expected_digest,
                                const std::filesystem::path& instance_dir) = 0;
    // Forgets the instance's image record; its image file stays.
    virtual void remove(const std::string& name) = 0;
    virtual bool has_record_for(const std::string& name) = 0;
    // Records `image` for the instance when its record was lost (a damaged records file);
    // an existing record is left as it is.
    virtual void restore_record(const std::string& name, const VMImage& image) = 0;
    virtual void prune_expired_images() = 0;
    virtual void update_images(const PrepareAction& prepare, const ProgressMonitor& monitor) = 0;
    // Records for the destination instance the source instance's image, moved into its folder.
    virtual void clone(const std::string& source_name, const std::string& destination_name) = 0;
    virtual VMImageHost* image_host_for(const std::string& remote_name) const = 0;
    virtual std::vector<std::pair<std::string, VMImageInfo>>
    all_info_for(const Query& query) const = 0;
};
} // namespace kestrovia
