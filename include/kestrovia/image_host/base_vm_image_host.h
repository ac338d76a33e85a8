// The locking frame that every image host shares: queries take the host's lock shared; a refresh
// downloads and parses without it (refreshes take turns on a lock of their own) and takes it
// exclusively only to put what it got in place, so that no query waits for a download once the
// host has loaded its manifests. Until then the refresh that loads them holds the lock all along:
// a query has nothing to answer from before it. Each operation calls its hook in the concrete
// host (hooks never lock).
#pragma once

#include <kestrovia/image_host/vm_image_host.h>

#include <functional>
#include <mutex>
#include <shared_mutex>

namespace kestrovia
{
class URLDownloader;

class BaseVMImageHost : public VMImageHost
{
public:
    explicit BaseVMImageHost(URLDownloader* downloader);

    std::optional<VMImageInfo> info_for(const Query& query) override;
    std::vector<std::pair<std::string, VMImageInfo>> all_info_for(const Query& query) override;
    VMImageInfo info_for_full_hash(const std::string& full_hash) override;
    std::optional<VMImageInfo> info_for_full_hash_if_loaded(const std::string& full_hash) override;
    std::vector<VMImageInfo> all_images_for(const std::string& remote_name,
                                            bool allow_unsupported) override;
    void for_each_entry_do(const Action& action) override;
    // No query sees a half-loaded host: the new manifests replace the loaded ones in one step. A
    // refresh that fails keeps what the host had loaded before.
    void update_manifests(bool is_force_update_from_network) override;

protected:
    void log_manifest_update_failure(const std::string& details);
    void log_empty_manifest(const std::string& message);

    URLDownloader* const url_downloader;

private:
    virtual std::optional<VMImageInfo> info_for_impl(const Query& query) = 0;
    virtual std::vector<std::pair<std::string, VMImageInfo>>
    all_info_for_impl(const Query& query) = 0;
    virtual VMImageInfo info_for_full_hash_impl(const std::string& full_hash) = 0;
    virtual std::vector<VMImageInfo> all_images_for_impl(const std::string& remote_name,
                                                         bool allow_unsupported) = 0;
    virtual void for_each_entry_do_impl(const Action& action) = 0;
    // Downloads and parses the host's manifests, changing nothing that queries read, and returns
    // the step that puts them in place of the loaded ones (run under the exclusive lock); on
    // failure it throws and the loaded ones stay as they were.
    virtual std::function<void()> fetch_manifests(bool is_force_update_from_network) = 0;

    std::shared_mutex mutex;
    std::mutex refresh_mutex;
    // Under refresh_mutex: whether a refresh has put manifests in place.
    bool loaded{false};
};
} // namespace kestrovia
