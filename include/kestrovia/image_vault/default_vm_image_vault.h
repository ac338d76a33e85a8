// The vault of the daemon: a cache of source images under "<cache>/vault/images", records of
// the cached images and of each instance's image, and the fetching that fills them. A source
// image is downloaded once however many requests want it at the same time, checked against the
// index's digest, decoded, prepared by the backend and recorded.
//
// Cached images live in "<cache>/vault/images/<folder>/", one folder per image id; folder and file
// names come from index data and URLs and are reduced to one plain path component each
// ([A-Za-z0-9._-]), and an image whose index data give a folder that another id already uses gets
// the id's first digits appended. "<cache>/vault/kestroviad-image-records.json" (by image id) and
// "<data>/vault/kestroviad-instance-image-records.json" (by instance name) are rewritten
// transactionally after each change. A file that does not parse is renamed to "<file>.corrupt" and
// the vault starts without it (so is an empty file, which no write leaves); a record that does not
// read is left out and the file copied to "<file>.corrupt" first.
//
// One download task per image id, on a thread of its own; the requests for the same id wait for it
// (the later ones report WAITING), and each records its own instance copy. The download stops
// when every request waiting for it gave up (its monitor asked to stop); a request that gave up
// while others kept it going ends aborted all the same. Joining and that last give-up are one step
// under one lock: a request that comes as the download stops waits for its end and then starts a
// fresh one (or takes its image, when it finished all the same). The vault's lock covers
// map work only, never a download, decoding, preparation or copy. Every downloaded or local image
// is checked by backend::check_self_contained_image before the backend's prepare action sees it: a
// qcow2 whose header names a backing file or an external data file is refused. A downloaded image
// is also checked by backend::check_image_integrity, which fails one cut short. A cached image
// whose file no longer has the size its record keeps is fetched again rather than copied.
#pragma once

#include <kestrovia/image_vault/base_vm_image_vault.h>
#include <kestrovia/image_vault/vault_record.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kestrovia
{
class URLDownloader;

class DefaultVMImageVault final : public BaseVMImageVault
{
public:
    // Loads both records files; creates no directory. The daemon passes 14 expiry days.
    DefaultVMImageVault(std::vector<VMImageHost*> image_hosts, URLDownloader* downloader,
                        const std::filesystem::path& cache_dir_path,
                        const std::filesystem::path& data_dir_path, int expiry_days);
    // Aborts the downloader's downloads and waits until every download task has ended.
    ~DefaultVMImageVault() override;

    VMImage fetch_image(const Query& query, const PrepareAction& prepare,
                        const ProgressMonitor& monitor,
                        const std::optional<std::string>& expected_digest,
                        const std::filesystem::path& instance_dir) override;
    void remove(const std::string& name) override;
    bool has_record_for(const std::string& name) override;
    void restore_record(const std::string& name, const VMImage& image) override;
    // Removes the expired alias images and every entry of the images folder that no record or
    // pending download uses, then saves the image records.
    void prune_expired_images() override;
    // Replaces each cached alias image whose index entry now has another id by the newer image.
    void update_images(const PrepareAction& prepare, const ProgressMonitor& monitor) override;
    void clone(const std::string& source_name, const std::string& destination_name) override;

private:
    struct DownloadTask
    {
        std::thread thread;
        std::shared_ptr<std::atomic_bool> finished;
    };

    // The requests waiting for one download, each with its monitor. The download's progress
    // goes to the first whose monitor has not asked to stop, and the download stops only when
    // every one has: a client that goes away gives up its own request, not the others'.
    class FetchWatchers
    {
    public:
        // The watcher's number, or none once the download was told to stop.
        std::optional<std::size_t> add(ProgressMonitor monitor);
        // The download task's monitor.
        bool report(int type, int percentage);
        // Whether the watcher's monitor asked to stop.
        bool gave_up(std::size_t watcher) const;

    private:
        struct Watcher
        {
            ProgressMonitor monitor;
            bool gave_up{false};
        };
        mutable std::mutex mutex;
        std::vector<Watcher> watchers;
        bool stopping{false};
    };

    struct PendingFetch
    {
        std::filesystem::path directory;
        std::shared_future<VMImage> result;
        std::uint64_t ticket;
        std::shared_ptr<FetchWatchers> watchers;
    };

    VMImage fetch_local_image(const Query& query, const PrepareAction& prepare,
                              const ProgressMonitor& monitor,
                              const std::filesystem::path& instance_dir);
    VMImage fetch_http_image(const Query& query, const PrepareAction& prepare,
                             const ProgressMonitor& monitor,
                             const std::optional<std::string>& expected_digest,
                             const std::filesystem::path& instance_dir);
    VMImage fetch_alias_image(const Query& query, const PrepareAction& prepare,
                              const ProgressMonitor& monitor,
                              const std::filesystem::path& instance_dir);
    // The instance's copy of the cached image `id` (when its release date is the one given), or
    // nothing when there is none, its file no longer has the size recorded, or it cannot be
    // copied.
    std::optional<VMImage> reuse_cached_image(const Query& query, const std::string& id,
                                              const std::optional<std::string>& release_date,
                                              const std::filesystem::path& instance_dir);
    // Joins the pending download of the entry or starts one into the directory of this name,
    // waits for it and records the result. The lock is held on entry.
    VMImage fetch_source_image(std::unique_lock<std::mutex>& lock, const Query& query,
                               const VMImageInfo& info, const std::string& directory_name,
                               const PrepareAction& prepare, const ProgressMonitor& monitor,
                               const std::filesystem::path& instance_dir);
    // The body of a download task.
    VMImage download_source_image(const VMImageInfo& info, const std::filesystem::path& image_dir,
                                  const PrepareAction& prepare, const ProgressMonitor& monitor);
    // Records the source image, of `size` bytes, and, for a named query, the instance's copy,
    // then saves both files. The lock is held.
    VMImage record_fetched_image(const Query& query, const VMImage& source,
                                 const VMImage& instance_image, const std::string& id,
                                 std::optional<std::uintmax_t> size);
    VMImage copy_image_to_instance(const VMImage& source,
                                   const std::filesystem::path& instance_dir) const;
    std::filesystem::path decode_local_image(const std::filesystem::path& source,
                                             const ProgressMonitor& monitor,
                                             const std::filesystem::path& instance_dir) const;
    void remove_replaced_source(const VMImage& source, const VMImage& prepared) const;
    // The lock is held by the callers of these.
    void start_download_task(std::function<void()> work);
    const PendingFetch* pending_fetch_for(const std::string& id) const;
    std::filesystem::path image_directory_for(const std::string& name, const std::string& id) const;
    void remove_cached_image(const std::filesystem::path& path) const;

    void save_image_records() const;
    void save_instance_image_records() const;
    void fill_missing_os();

    URLDownloader* const url_downloader;
    const std::filesystem::path cache_dir;
    const std::filesystem::path data_dir;
    const std::filesystem::path images_dir;
    const int expiry_days;

    std::mutex records_mutex;
    VaultRecords image_records;
    VaultRecords instance_image_records;
    std::unordered_map<std::string, PendingFetch> pending_fetches;
    std::uint64_t next_ticket{0};
    // One thread per download, rather than a task on the process-wide pool: the requests that
    // wait for downloads often run on that pool, and could fill it with waiters.
    std::list<DownloadTask> download_tasks;
};
} // namespace kestrovia
