/*
 * Fetches images from a local file, a URL or an image host's alias, and keeps two sets of records:
 * source images by id in the cache, and instance images by instance name in the data folder.
 * fetch_image picks the route; URL and alias requests may reuse a cached image and otherwise share
 * one download per id through `pending_fetches`. records_mutex guards the records, the pending
 * fetches and the task list, while downloads, copies and waits run without it. Requests save the
 * records they change before they release the lock.
 */
#include "cache_names.h"

#include <kestrovia/image_host/image_host_exceptions.h>
#include <kestrovia/image_host/vm_image_host.h>
#include <kestrovia/image_vault/default_vm_image_vault.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/shared/qemu_img/image_format_probe.h>
#include <kestrovia/platform/backends/shared/qemu_img/qemu_img_utils.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/rpc/kestrovia.pb.h>
#include <kestrovia/utils/fault_point.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/xz_image_decoder.h>

#include <QDateTime>
#include <QDir>
#include <QUrl>
#include <fmt/format.h>

#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
constexpr auto category = "image vault";
constexpr auto record_os_default = "Orlena";
constexpr std::string_view sha512_prefix = "sha512:";

std::chrono::system_clock::duration days(int count)
{
    return std::chrono::duration_cast<std::chrono::system_clock::duration>(
        RecordClockUnits{std::int64_t{count} * 864000000000});
}

QDir dir_of(const fs::path& path)
{
    return QDir{platform::Platform::instance().path_to_qstring(path)};
}

void make_directory(const fs::path& path)
{
    Utils::instance().make_directory(dir_of(path), fs::perms::none);
}

// Also called on folders, where one that still holds something is meant to stay. A failure is
// ignored, since the callers are cleaning up and have an outcome of their own to report.
void remove_quietly(const fs::path& path)
{
    std::error_code ignored;
    FileOps::instance().remove(path, ignored);
}

// Removes the files a fetch has made unless it completes.
class PartialFiles
{
public:
    PartialFiles() = default;
    // A copy would remove the same files a second time, perhaps after the original had been told
    // to keep them.
    PartialFiles(const PartialFiles&) = delete;
    PartialFiles& operator=(const PartialFiles&) = delete;
    ~PartialFiles()
    {
        for (const auto& file : files)
            remove_quietly(file);
    }

    void add(const fs::path& file) { files.push_back(file); }
    // Forgets the files, so the destructor finds nothing to remove. It belongs after the last step
    // that can leave them useless.
    void keep() { files.clear(); }

private:
    std::vector<fs::path> files;
};

// A size that cannot be read is unknown, not zero, so the callers skip the comparison instead of
// seeing a mismatch.
std::optional<std::uintmax_t> size_of(const fs::path& file)
{
    std::error_code error;
    const auto size = FileOps::instance().file_size(file, error);
    return error ? std::nullopt : std::optional{size};
}

std::string sha256_of_text(const std::string& text)
{
    std::istringstream stream{text};
    return ImageVaultUtils::instance().hash_stream(stream, HashAlgorithm::sha256);
}

// A short, file-name-safe form of an image id, to tell apart the folders of two images whose
// index data give the same folder name.
std::string id_tag(std::string_view id)
{
    // "sha512:0123456789abcdef" gives "0123456789ab": without its prefix the tag keeps twelve
    // characters of the hash itself.
    if (id.substr(0, sha512_prefix.size()) == sha512_prefix)
        id.remove_prefix(sha512_prefix.size());
    return detail::cache_name(std::string{id.substr(0, 12)});
}
// Blocks until the result is there. A shared future can be read repeatedly, so asking here takes
// nothing from the requests that wait for it.
bool failed(const std::shared_future<VMImage>& result)
{
    try
    {
        result.get();
        return false;
    }
    catch (...)
    {
        return true;
    }
}
} // namespace

// The initializers build on one another: images_dir and image_records use the member cache_dir,
// and the instance records use data_dir. Those two must therefore be declared before the members
// that need them.
DefaultVMImageVault::DefaultVMImageVault(std::vector<VMImageHost*> image_hosts,
                                         URLDownloader* downloader, const fs::path& cache_dir_path,
                                         const fs::path& data_dir_path, int expiry_days)
    : BaseVMImageVault{std::move(image_hosts)}, url_downloader{downloader},
      cache_dir{cache_dir_path / "vault"}, data_dir{data_dir_path / "vault"}, images_dir{cache_dir /
                                                                                         "images"},
      expiry_days{expiry_days}, image_records{load_records(cache_dir / image_records_file_name)},
      instance_image_records{load_records(data_dir / instance_image_records_file_name)}
{
    fill_missing_os();
}

DefaultVMImageVault::~DefaultVMImageVault()
{
    // Comes first, so that the joins below do not have to sit through whole downloads.
    if (url_downloader)
        url_downloader->abort_all_downloads();

    // A task still checking, decoding or preparing would use this object after its end.
    std::list<DownloadTask> tasks;
    {
        std::lock_guard lock{records_mutex};
        tasks.swap(download_tasks);
    }
    for (auto& task : tasks)
        task.thread.join();
}

VMImage DefaultVMImageVault::fetch_image(const Query& query, const PrepareAction& prepare,
                                         const ProgressMonitor& monitor,
                                         const std::optional<std::string>& expected_digest,
                                         const fs::path& instance_dir)
{
    {
        // An instance that has its image keeps it, whatever the query names now.
        std::lock_guard lock{records_mutex};
        if (const auto it = instance_image_records.find(query.name);
            !query.name.empty() && it != instance_image_records.end())
            return it->second.image;
    }

    // The lock is released by now, and must be: each route takes records_mutex itself, and locking
    // a std::mutex twice on one thread is undefined.
    switch (query.query_type)
    {
    case Query::local_file:
        return fetch_local_image(query, prepare, monitor, instance_dir);
    case Query::http_download:
        return fetch_http_image(query, prepare, monitor, expected_digest, instance_dir);
    case Query::by_alias:
        return fetch_alias_image(query, prepare, monitor, instance_dir);
    }
    // Reached by a value outside the enumeration, which a query read from JSON can hold, since its
    // number is cast without a check.
    throw std::runtime_error{
        fmt::format("Unknown kind of image query: {}", static_cast<int>(query.query_type))};
}

VMImage DefaultVMImageVault::fetch_local_image(const Query& query, const PrepareAction& prepare,
                                               const ProgressMonitor& monitor,
                                               const fs::path& instance_dir)
{
    const QUrl url{QString::fromStdString(query.release), QUrl::TolerantMode};
    // With two slashes after the scheme instead of three, the first folder of the path is parsed
    // as a host name. A proper local path leaves the host empty.
    if (!url.host().isEmpty())
        throw std::runtime_error{
            fmt::format("Invalid file URL `{}`; did you forget a slash?", query.release)};

    VMImage source;
    source.path = url.toLocalFile().toStdString();
    if (!FileOps::instance().exists(source.path))
        throw std::runtime_error{
            fmt::format("Custom image `{}` does not exist.", source.path.string())};

    // From here on a failure removes what was made in the instance's folder. The user's own file
    // is not at risk, because source.path names the copy or the decoded file before it is first
    // added.
    PartialFiles partial;
    if (source.path.extension() == ".xz")
        source.path = decode_local_image(source.path, monitor, instance_dir);
    else
        source = copy_image_to_instance(source, instance_dir);
    partial.add(source.path);

    // Comes before prepare, so that an image which fails the check is not handed on.
    backend::check_self_contained_image(source.path);
    auto result = prepare(source);
    partial.add(result.path);
    // The hash is taken after prepare, so the id describes the file that the instance uses, not
    // the one the user named.
    result.id = ImageVaultUtils::instance().hash_file(result.path, HashAlgorithm::sha256);
    remove_replaced_source(source, result);
    partial.keep();

    std::lock_guard lock{records_mutex};
    // Only an instance record is written. A local file does not become a source image of the
    // cache, so nothing of it is reused, updated or pruned.
    instance_image_records[query.name] = {result, query, std::chrono::system_clock::now()};
    save_instance_image_records();
    return result;
}

VMImage DefaultVMImageVault::fetch_http_image(const Query& query, const PrepareAction& prepare,
                                              const ProgressMonitor& monitor,
                                              const std::optional<std::string>& expected_digest,
                                              const fs::path& instance_dir)
{
    const QUrl url{QString::fromStdString(query.release), QUrl::TolerantMode};
    // Without a digest the id is the hash of the URL's text, so a second request for the same URL
    // finds the first one's image. With a digest, two URLs that promise the same content share
    // one.
    const auto id = expected_digest ? *expected_digest : sha256_of_text(query.release);
    const auto last_modified = url_downloader->last_modified(url);
    const auto release_date =
        last_modified.isValid() ? last_modified.toString(Qt::TextDate).toStdString() : "";

    // Without a date nothing says that the cached file is still what the server has.
    if (last_modified.isValid())
        if (auto reused = reuse_cached_image(query, id, release_date, instance_dir))
            return *reused;

    VMImageInfo info;
    info.supported = true;
    info.image_location = url.toString().toStdString();
    info.id = id;
    // The server's date is stored as the version and becomes the image's release_date, which
    // reuse_cached_image compares on the next request.
    info.version = release_date;
    info.size = 0;
    // Without a digest the id is a hash of the URL, which the file's content could not match, so
    // there is nothing to verify against.
    info.verify = expected_digest.has_value();

    std::unique_lock lock{records_mutex};
    return fetch_source_image(lock, query, info, detail::http_image_directory_name(url), prepare,
                              monitor, instance_dir);
}

VMImage DefaultVMImageVault::fetch_alias_image(const Query& query, const PrepareAction& prepare,
                                               const ProgressMonitor& monitor,
                                               const fs::path& instance_dir)
{
    const auto info = info_for(query);
    if (!info)
        throw ImageNotFoundException{query.release, query.remote_name};

    // An unnamed query is a refresh of the cache: it always downloads.
    if (!query.name.empty())
        if (auto reused = reuse_cached_image(query, info->id, std::nullopt, instance_dir))
            return *reused;

    // The release "core-22" with the version "current" gives "core-22-current"; without a release,
    // the system's name and the title take its place.
    const auto directory_name =
        !info->release.empty()
            ? fmt::format("{}-{}", info->release, info->version)
            : fmt::format("{}-{}-{}", info->os, info->release_title, info->version);

    std::unique_lock lock{records_mutex};
    return fetch_source_image(lock, query, *info, detail::cache_name(directory_name), prepare,
                              monitor, instance_dir);
}

// nullopt means that the caller should fetch the image: there is no record, the date differs, the
// file has another size, or the copy failed. None of these is an error for the request.
std::optional<VMImage>
DefaultVMImageVault::reuse_cached_image(const Query& query, const std::string& id,
                                        const std::optional<std::string>& release_date,
                                        const fs::path& instance_dir)
{
    VMImage cached;
    // Stays empty when the record has no size, and the length is then not compared.
    std::optional<std::uintmax_t> recorded_size;
    {
        std::lock_guard lock{records_mutex};
        const auto it = image_records.find(id);
        if (it == image_records.end())
            return std::nullopt;
        // The date is compared for URLs alone, whose id can stay the same while the content
        // changes. For an alias the id already identifies the build, and the caller passes no
        // date.
        if (release_date && it->second.image.release_date != *release_date)
            return std::nullopt;
        cached = it->second.image;
        recorded_size = it->second.size;
    }

    // A file cut short under its record (a full disk, a cache restored in part) would become an
    // instance's disk as it is: fetching the image again costs a download, not the instance.
    if (const auto size = size_of(cached.path); recorded_size && size && *size != *recorded_size)
    {
        logging::log_warning(category,
                             "The cached image {} holds {} bytes, not the {} recorded: fetching "
                             "it again",
                             cached.path.string(), *size, *recorded_size);
        return std::nullopt;
    }

    // The copy runs without the lock: it can take long, and every other request would wait.
    VMImage instance_image;
    if (!query.name.empty())
    {
        try
        {
            instance_image = copy_image_to_instance(cached, instance_dir);
        }
        catch (const std::exception& e)
        {
            // A cached file that has gone is fetched again rather than failing every launch.
            logging::log_warning(category, "Cannot create instance image: {}", e.what());
            return std::nullopt;
        }
    }

    std::lock_guard lock{records_mutex};
    // Recording the image again renews its time of last access, which postpones its expiry in
    // prune_expired_images.
    return record_fetched_image(query, cached, instance_image, id, recorded_size);
}

// Joins the download under way for this id or starts one, waits for it, then copies and records
// the image. `lock` must be held on entry: looking for a pending fetch and adding one has to be a
// single step, or two requests could start the same download. It is released for the waits and for
// the copy.
VMImage DefaultVMImageVault::fetch_source_image(std::unique_lock<std::mutex>& lock,
                                                const Query& query, const VMImageInfo& info,
                                                const std::string& directory_name,
                                                const PrepareAction& prepare,
                                                const ProgressMonitor& monitor,
                                                const fs::path& instance_dir)
{
    const auto& id = info.id;

    // Only the request whose entry it still is takes it away: after a failure, a new request
    // may have started a download of its own under the same id.
    const auto forget_fetch = [this, &id](const PendingFetch& fetch)
    {
        const auto it = pending_fetches.find(id);
        // Needs the lock. Suppose two requests share ticket 3 and it fails: the first erases the
        // entry, and a new request starts ticket 4 under the same id. The second then finds 4
        // instead of 3 and leaves it alone.
        if (it == pending_fetches.end() || it->second.ticket != fetch.ticket)
            return false;
        pending_fetches.erase(it);
        return true;
    };

    PendingFetch fetch;
    // None when this request takes the result of a download that stopped before it came.
    std::optional<std::size_t> watcher;
    // The loop below ends in one of three ways: it joins a live download, it takes the result of a
    // stopping one that finished after all, or it finds nothing pending and leaves both flags
    // false. After a failed one it looks again, since another request may have started a download
    // while the lock was released.
    bool joined = false, finished_before = false;
    for (;;)
    {
        const auto* pending = pending_fetch_for(id);
        if (!pending)
            break;
        // A copy, since the entry in the map can be erased by another request as soon as the lock
        // is released.
        fetch = *pending;
        watcher = fetch.watchers->add(monitor);
        if (watcher)
        {
            joined = true;
            logging::log_debug(category, "Waiting for the download of \"{}\" under way", id);
            break;
        }

        // Every request waiting for it gave up: it is stopping, and a fresh download would
        // write the same files while the stopping one still removes them. Its end comes at
        // once (the downloader stops at the refused report) unless it finished all the same.
        logging::log_debug(category, "The download of \"{}\" is stopping: waiting for its end", id);
        lock.unlock();
        fetch.result.wait();
        lock.lock();
        if (!failed(fetch.result))
        {
            finished_before = true;
            break;
        }
        // Still under the lock, so that no new download can settle in the folder between the two
        // steps. If the entry is no longer this one's, the folder may be in use and stays.
        if (forget_fetch(fetch))
            remove_quietly(fetch.directory);
    }

    if (!joined && !finished_before)
    {
        // Chosen under the lock that also adds the entry below, so that two ids cannot both pick
        // the same free folder.
        fetch.directory = image_directory_for(directory_name, id);
        make_directory(fetch.directory);

        // std::function needs a copyable callable, and a promise can only be moved, hence the
        // shared pointer.
        auto promise = std::make_shared<std::promise<VMImage>>();
        fetch.result = promise->get_future().share();
        fetch.ticket = next_ticket++;
        fetch.watchers = std::make_shared<FetchWatchers>();
        // Before the task starts, which reports to it at once.
        watcher = fetch.watchers->add(monitor);
        // The task has its own copies of the image data and of prepare, and shares the watchers.
        // What it still needs from outside is `this`, which is why the destructor joins it.
        start_download_task(
            [this, promise, info, directory = fetch.directory, prepare, watchers = fetch.watchers]
            {
                const ProgressMonitor shared_monitor = [watchers](int type, int percentage)
                { return watchers->report(type, percentage); };
                // The task's boundary: whatever it throws reaches every waiting request.
                try
                {
                    promise->set_value(
                        download_source_image(info, directory, prepare, shared_monitor));
                }
                catch (...)
                {
                    promise->set_exception(std::current_exception());
                }
            });
        // Added once the thread has started, so that a failed start leaves no entry whose result
        // would never come. Others cannot miss it in between, because the lock is still held.
        pending_fetches[id] = fetch;
    }
    lock.unlock();

    if (joined)
        monitor(LaunchProgress::WAITING, -1);

    try
    {
        // If the task failed, its exception is rethrown here, in every request that waits for it.
        const auto prepared = fetch.result.get();
        const auto size = size_of(prepared.path);
        if (watcher && fetch.watchers->gave_up(*watcher))
        {
            // The others kept the download going: the image is cached for them and for later
            // requests (its folder stays), and this one ends as it would have had it been alone.
            lock.lock();
            forget_fetch(fetch);
            // Without the name record_fetched_image writes the source record alone, so the
            // canceled instance gets none.
            auto source_query = query;
            source_query.name.clear();
            record_fetched_image(source_query, prepared, {}, id, size);
            throw AbortedDownloadException{"Operation canceled"};
        }
        // Runs without the lock and once per request: the waiting requests share the source image,
        // but each makes a copy in its own instance's folder.
        const auto instance_image =
            query.name.empty() ? VMImage{} : copy_image_to_instance(prepared, instance_dir);

        // Dropping the entry and writing the record happen under one lock. In a gap between them
        // another request would find neither and download again, and a prune would take the folder
        // for an unused one.
        lock.lock();
        forget_fetch(fetch);
        return record_fetched_image(query, prepared, instance_image, id, size);
    }
    catch (const std::exception&)
    {
        // A canceled request throws with the lock already held, and locking it again would throw
        // in turn. Its entry has already been dropped by then, so forget_fetch gives false and the
        // folder with the finished image stays.
        if (!lock.owns_lock())
            lock.lock();
        // The failed download's folder goes with it when nothing else is in it.
        if (forget_fetch(fetch))
            remove_quietly(fetch.directory);
        throw;
    }
}

// Runs on the task's own thread without records_mutex, and touches neither the records nor the
// pending fetches. Its result or exception reaches the requests through the promise.
VMImage DefaultVMImageVault::download_source_image(const VMImageInfo& info,
                                                   const fs::path& image_dir,
                                                   const PrepareAction& prepare,
                                                   const ProgressMonitor& monitor)
{
    const QUrl location{QString::fromStdString(info.image_location)};
    VMImage source;
    source.path = image_dir / detail::image_file_name(location);
    source.id = info.id;
    source.original_release = info.release_title;
    source.release_date = info.version;
    source.os = info.os;
    source.aliases = info.aliases;

    // Kept apart, because source.path moves on to the decoded file while the hash check and the
    // decoder still need the downloaded one.
    const auto download_path = source.path;
    const bool compressed = download_path.extension() == ".xz";
    PartialFiles partial;
    partial.add(download_path);
    // The decoder's output is listed before it exists, so that a decoding which breaks off
    // half-way is cleaned up as well.
    if (compressed)
        partial.add(FileOps::instance().remove_extension(download_path));

    try
    {
        // The descriptor object lives as long as this statement and is destroyed before the file
        // is hashed or decoded.
        url_downloader->download_to(location, *detail::claim_new_file(download_path), info.size,
                                    LaunchProgress::IMAGE, monitor);

        const auto& utils = ImageVaultUtils::instance();
        // The digest belongs to the file as downloaded, so a compressed image is verified before
        // it is decoded.
        if (info.verify)
        {
            logging::log_debug(category, "Verifying hash \"{}\"", info.id);
            monitor(LaunchProgress::VERIFY, -1);
            utils.check_file_hash(download_path, info.id);
        }

        if (compressed)
        {
            XzImageDecoder decoder;
            source.path = utils.extract_file(download_path, monitor, true, decoder);
        }

        backend::check_self_contained_image(source.path);
        // Without a digest nothing else vouches for the download: a body that ended early, or
        // one longer than its announced length (whose excess is never read), would pass.
        backend::check_image_integrity(source.path);
        auto prepared = prepare(source);
        remove_replaced_source(source, prepared);
        // Last of all: a failure in any step above removes both the download and the decoded file.
        partial.keep();
        return prepared;
    }
    catch (const AbortedDownloadException&)
    {
        // Passed on with its own type, so that a cancellation is not turned into a
        // CreateImageException like the failures below.
        throw;
    }
    catch (const std::exception& e)
    {
        throw CreateImageException{e.what()};
    }
}

// Call it with records_mutex held. For a query without a name it writes no instance record and
// returns `instance_image` as given, which is an empty one when no copy was made.
VMImage DefaultVMImageVault::record_fetched_image(const Query& query, const VMImage& source,
                                                  const VMImage& instance_image,
                                                  const std::string& id,
                                                  std::optional<std::uintmax_t> size)
{
    const auto now = std::chrono::system_clock::now();
    if (!query.name.empty())
        instance_image_records[query.name] = {instance_image, query, now};

    auto source_query = query;
    // The stored query must not name an instance: update_images passes it to fetch_image again,
    // which would answer a known name with that instance's image and skip the download.
    source_query.name.clear();
    image_records[id] = {source, source_query, now, size};

    save_instance_image_records();
    save_image_records();
    return instance_image;
}

VMImage DefaultVMImageVault::copy_image_to_instance(const VMImage& source,
                                                    const fs::path& instance_dir) const
{
    detail::make_instance_directory(instance_dir);

    // A copy that fails half-way must not stay: the next attempt would find it in the way.
    std::error_code error;
    const auto destination = instance_dir / source.path.filename();
    // Noted before the copy, so that the cleanup removes a file which this attempt made and leaves
    // one that was there before.
    const bool existed = FileOps::instance().exists(destination, error);

    VMImage copy = source;
    copy.aliases.clear();
    try
    {
        copy.path = ImageVaultUtils::instance().copy_to_directory(source.path, instance_dir);
    }
    catch (...)
    {
        if (!existed)
            remove_quietly(destination);
        throw;
    }
    return copy;
}

fs::path DefaultVMImageVault::decode_local_image(const fs::path& source,
                                                 const ProgressMonitor& monitor,
                                                 const fs::path& instance_dir) const
{
    detail::make_instance_directory(instance_dir);

    auto name = source.filename().string();
    // Takes out ".xz" wherever it stands, not just at the end: "disk.img.xz" becomes "disk.img",
    // and "disk.xz.img.xz" does too.
    for (auto at = name.find(".xz"); at != std::string::npos; at = name.find(".xz"))
        name.erase(at, 3);
    const auto target = instance_dir / name;

    PartialFiles partial;
    partial.add(target);
    XzImageDecoder{}.decode_to_file(source, *detail::claim_new_file(target), monitor);
    // The caller puts the returned path on its own list of partial files and answers for it from
    // then on.
    partial.keep();
    return target;
}

void DefaultVMImageVault::remove_replaced_source(const VMImage& source,
                                                 const VMImage& prepared) const
{
    // prepare may hand back the very file it was given, which must then stay.
    if (source.path != prepared.path)
        remove_quietly(source.path);
}

// The index stays good for the life of the object, since watchers are appended and marked but not
// erased. nullopt means that the download has been told to stop and cannot be joined.
std::optional<std::size_t> DefaultVMImageVault::FetchWatchers::add(ProgressMonitor monitor)
{
    std::lock_guard lock{mutex};
    if (stopping)
        return std::nullopt;
    watchers.push_back({std::move(monitor)});
    return watchers.size() - 1;
}

// A report goes to the first watcher that has not given up, not to all. If its monitor returns
// false, it is marked and the same report goes to the next. With two watchers, the first refusal
// leaves the download running for the second; when that one refuses too, the result is false and
// the download stops.
bool DefaultVMImageVault::FetchWatchers::report(int type, int percentage)
{
    for (;;)
    {
        // The monitor runs outside the lock: a request joining meanwhile does not wait for it.
        ProgressMonitor monitor;
        std::size_t index = 0;
        {
            std::lock_guard lock{mutex};
            while (index < watchers.size() && watchers[index].gave_up)
                ++index;
            if (index == watchers.size())
            {
                // Decided under the lock that add takes: nobody joins a download told to stop.
                stopping = true;
                return false;
            }
            // A copy, because `add` may grow the vector and move its elements while the monitor
            // runs.
            monitor = watchers[index].monitor;
        }
        if (monitor(type, percentage))
            return true;
        std::lock_guard lock{mutex};
        watchers[index].gave_up = true;
    }
}

bool DefaultVMImageVault::FetchWatchers::gave_up(std::size_t watcher) const
{
    std::lock_guard lock{mutex};
    return watchers.at(watcher).gave_up;
}

// Call it with records_mutex held, since it changes download_tasks. `work` must not throw: an
// exception that leaves a thread's function ends the program.
void DefaultVMImageVault::start_download_task(std::function<void()> work)
{
    // The threads of finished downloads are joined here, so that they do not pile up over the
    // daemon's life; their join returns at once.
    download_tasks.remove_if(
        [](DownloadTask& task)
        {
            if (!*task.finished)
                return false;
            task.thread.join();
            return true;
        });

    // Shared by the thread and its list entry, so the flag stays valid for whichever of them lasts
    // longer.
    auto finished = std::make_shared<std::atomic_bool>(false);
    download_tasks.push_back({std::thread{[work = std::move(work), finished]
                                          {
                                              work();
                                              *finished = true;
                                          }},
                              finished});
}

const DefaultVMImageVault::PendingFetch*
DefaultVMImageVault::pending_fetch_for(const std::string& id) const
{
    // The pointer leads into the map and is good only while the lock is held and the entry
    // remains.
    const auto it = pending_fetches.find(id);
    return it == pending_fetches.end() ? nullptr : &it->second;
}

fs::path DefaultVMImageVault::image_directory_for(const std::string& name,
                                                  const std::string& id) const
{
    // Two images whose index data give the same folder name (a new build under an unchanged
    // version, two URLs with the same file name on one day) would overwrite each other's files,
    // and removing one would remove both.
    const auto candidate = images_dir / name;
    // Folders are compared with those of other ids only: the same id may use its own folder again.
    // Both the recorded images and the downloads under way count, so the caller must hold
    // records_mutex.
    const auto claimed_by_another =
        std::any_of(image_records.begin(), image_records.end(),
                    [&](const auto& entry) {
                        return entry.first != id &&
                               detail::is_within(entry.second.image.path, candidate);
                    }) ||
        std::any_of(pending_fetches.begin(), pending_fetches.end(),
                    [&](const auto& entry)
                    { return entry.first != id && entry.second.directory == candidate; });
    if (!claimed_by_another)
        return candidate;
    // For "core-22-current" and an id that begins with "0123456789abcdef", this gives
    // "core-22-current-0123456789ab".
    return images_dir / detail::cache_name(fmt::format("{}-{}", name, id_tag(id)));
}

void DefaultVMImageVault::remove_cached_image(const fs::path& path) const
{
    const auto& file_ops = FileOps::instance();
    std::error_code error;
    if (!file_ops.exists(path, error))
        return;

    // A record names the image file, but the folder around it goes as a whole; a path that is
    // itself a folder is taken as it is.
    const auto directory = file_ops.is_directory(path, error) ? path : path.parent_path();
    // A record names a file of the cache; a damaged record must not take anything else along.
    if (!detail::is_within(directory, images_dir) ||
        directory.lexically_normal() == images_dir.lexically_normal())
    {
        logging::log_warning(category, "Not removing {}: it is not a folder of the image cache",
                             directory.string());
        return;
    }
    file_ops.remove_all(directory, error);
}

void DefaultVMImageVault::remove(const std::string& name)
{
    std::lock_guard lock{records_mutex};
    // Only the record goes; no file is touched here. An unknown name changes nothing, so nothing
    // is saved.
    if (instance_image_records.erase(name) == 0)
        return;
    save_instance_image_records();
}

void DefaultVMImageVault::restore_record(const std::string& name, const VMImage& image)
{
    std::lock_guard lock{records_mutex};
    if (instance_image_records.contains(name))
        return;
    Query query;
    query.name = name;
    // As a local file the record is not taken for an alias, so fill_missing_os does not give it a
    // system name that nobody has confirmed.
    query.query_type = Query::local_file;
    instance_image_records[name] = {image, query, std::chrono::system_clock::now()};
    save_instance_image_records();
}

bool DefaultVMImageVault::has_record_for(const std::string& name)
{
    std::lock_guard lock{records_mutex};
    return instance_image_records.contains(name);
}

void DefaultVMImageVault::prune_expired_images()
{
    // Held to the end, also during the deletions, so that no request can pick or record a folder
    // while it is being judged and removed.
    std::lock_guard lock{records_mutex};
    const auto now = std::chrono::system_clock::now();
    const auto& file_ops = FileOps::instance();

    std::vector<std::string> expired;
    for (const auto& [id, record] : image_records)
    {
        // Images fetched by URL do not expire here, nor do those whose query is marked persistent.
        if (record.query.query_type != Query::by_alias || record.query.persistent)
            continue;
        if (now < record.last_accessed + days(expiry_days))
            continue;
        logging::log_info(category, "Source image {} is expired. Removing it from the cache.",
                          record.query.release);
        // The ids are collected because erasing an entry inside the loop would invalidate its
        // iterator. The records thus stay until the files are gone.
        expired.push_back(id);
        remove_cached_image(record.image.path);
    }

    std::error_code error;
    // The second pass clears what no record accounts for, such as the remains of a broken
    // download. A folder in which a download is under way has no record yet, so the pending
    // fetches are asked as well.
    const auto entries = file_ops.dir_iterator(images_dir, error);
    while (!error && entries->hasNext())
    {
        const auto& entry = entries->next();
        const auto name = entry.path().filename();
        if (name == "." || name == "..")
            continue;

        const auto path = entry.path();
        const auto in_use =
            std::any_of(image_records.begin(), image_records.end(),
                        [&](const auto& record)
                        { return detail::is_within(record.second.image.path, path); }) ||
            std::any_of(pending_fetches.begin(), pending_fetches.end(),
                        [&](const auto& pending) { return pending.second.directory == path; });
        if (in_use)
            continue;

        logging::log_info(category,
                          "Source image {} is no longer valid. Removing it from the cache.",
                          path.string());
        std::error_code ignored;
        file_ops.remove_all(path, ignored);
    }

    // The files go before the records. A stop at this point leaves records of missing files: a
    // launch that meets one fails to copy and fetches the image again, and a later prune drops
    // those still expired.
    utils::fault_point("image-prune.removed");
    for (const auto& id : expired)
        image_records.erase(id);
    save_image_records();
}

void DefaultVMImageVault::update_images(const PrepareAction& prepare,
                                        const ProgressMonitor& monitor)
{
    logging::log_debug(category, "Checking for images to update…");

    // Works on a copy, since info_for may take long and must not hold up other requests. The ids
    // are therefore checked against the live records again further down.
    VaultRecords records;
    {
        std::lock_guard lock{records_mutex};
        records = image_records;
    }

    std::vector<std::string> outdated;
    for (const auto& [id, record] : records)
    {
        const auto& query = record.query;
        // A release that is the id or a prefix of it pins the image; so does an empty one.
        if (query.query_type != Query::by_alias || id.starts_with(query.release))
            continue;

        try
        {
            const auto info = info_for(query);
            if (!info)
                throw ImageNotFoundException{query.release, query.remote_name};
            // The alias now leads to another id, so a newer image has taken the place of this one.
            if (info->id != id)
                outdated.push_back(id);
        }
        catch (const UnsupportedImageException& e)
        {
            logging::log_warning(category, "Skipping update: {}", e.what());
        }
        catch (const ImageNotFoundException& e)
        {
            logging::log_warning(category, "Skipping update: {}", e.what());
        }
    }

    for (const auto& id : outdated)
    {
        VaultRecord record;
        {
            std::lock_guard lock{records_mutex};
            const auto it = image_records.find(id);
            if (it == image_records.end()) // pruned meanwhile
                continue;
            record = it->second;
        }

        logging::log_info(category, "Updating {} source image to latest", record.query.release);
        try
        {
            // The stored query has no name, so this neither returns an instance's image nor reuses
            // the cached one, and it copies nothing to an instance. It is called without the lock,
            // which it takes itself.
            fetch_image(record.query, prepare, monitor, std::nullopt,
                        fs::absolute(record.image.path).parent_path());

            std::lock_guard lock{records_mutex};
            // The old image goes only after the new one has been fetched, so a failed update
            // leaves it usable. The new one cannot lie in the same folder, because
            // image_directory_for avoids a folder that another id has claimed.
            remove_cached_image(record.image.path);
            image_records.erase(id);
            save_image_records();
        }
        catch (const CreateImageException& e)
        {
            logging::log_warning(category, "Cannot update source image {}: {}",
                                 record.query.release, e.what());
        }
    }
}

// Changes records alone: the path is worked out for the clone, but no file is copied or checked
// here.
void DefaultVMImageVault::clone(const std::string& source_name, const std::string& destination_name)
{
    std::lock_guard lock{records_mutex};
    const auto source = instance_image_records.find(source_name);
    if (source == instance_image_records.end())
        throw std::runtime_error{source_name + " does not exist in the image records"};
    if (instance_image_records.contains(destination_name))
        throw std::runtime_error{destination_name + " already exists in the image records"};

    // The image lies in the source instance's folder, ".../instances/<source>/...": the same
    // place in the destination's folder is its clone's. Elements are compared whole, so "vm1"
    // never matches inside "vm10".
    auto record = source->second;
    std::vector<fs::path> elements{record.image.path.begin(), record.image.path.end()};
    bool replaced = false;
    // Only the first matching pair is replaced: ".../instances/vm1/disk.img" becomes
    // ".../instances/vm2/disk.img", and a file that is itself called "vm1" keeps its name.
    for (std::size_t i = 0; i + 1 < elements.size() && !replaced; ++i)
    {
        if (elements[i] == "instances" && elements[i + 1] == source_name)
        {
            elements[i + 1] = destination_name;
            replaced = true;
        }
    }
    // An image that lies outside the source's folder has no counterpart for the clone, and
    // recording the same path would make two instances share one disk.
    if (!replaced)
        throw std::runtime_error{"Path replace for the cloned image failed!"};

    fs::path cloned_path;
    for (const auto& element : elements)
        cloned_path /= element;
    record.image.path = cloned_path;

    instance_image_records[destination_name] = record;
    save_instance_image_records();
}

void DefaultVMImageVault::save_image_records() const
{
    // Takes no lock of its own: the callers hold records_mutex, which keeps the map still while it
    // is written.
    write_records(image_records, cache_dir / image_records_file_name);
}

void DefaultVMImageVault::save_instance_image_records() const
{
    write_records(instance_image_records, data_dir / instance_image_records_file_name);
}

void DefaultVMImageVault::fill_missing_os()
{
    for (auto& [id, record] : image_records)
        if (record.image.os.empty())
            record.image.os = record_os_default;
    // Instance images from a file or a URL keep an empty name, as their system is not known;
    // source images get the default whatever their query was. The change stays in memory until the
    // records are next saved.
    for (auto& [name, record] : instance_image_records)
        if (record.query.query_type == Query::by_alias && record.image.os.empty())
            record.image.os = record_os_default;
}
} // namespace kestrovia
