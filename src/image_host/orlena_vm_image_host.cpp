/*
 * Serves the images of several named remotes, each read from a server's index and the products
 * manifest which that index points to, with an optional mirror beside the official server.
 * fetch_manifests downloads the remotes in parallel and returns a function that exchanges
 * `manifests`, the member that the lookups read. Each remote carries a mutator that edits an
 * image's data and tells whether to keep the image. A lookup tries the release as a name first and
 * then as a prefix of image ids.
 */
#include "hash_match.h"

#include <kestrovia/image_host/image_host_exceptions.h>
#include <kestrovia/image_host/orlena_vm_image_host.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/network/url_downloader.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/streamdex/streamdex_index.h>

#include <QString>
#include <QUrl>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <future>
#include <regex>
#include <stdexcept>

namespace kestrovia
{
namespace
{
constexpr auto category = "VMImageHost";

QUrl url_of(const std::string& text)
{
    return QUrl{QString::fromStdString(text)};
}

// The index at `url`. A damaged one (cut short in the disk cache, say) fails naming the index
// and what is wrong with it, in words: the JSON library's own text ends in the place of its
// source where it noticed.
StreamdexIndex read_index(const std::string& url, const QByteArray& bytes)
{
    try
    {
        return StreamdexIndex::get_image_downloads(bytes);
    }
    catch (const boost::system::system_error& e)
    {
        // This handler has to stand before the one for std::exception, from which system_error
        // derives; the other order would leave it unreached.
        throw std::runtime_error{
            fmt::format("Cannot read the image index {}: {}", url, e.code().message())};
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error{fmt::format("Cannot read the image index {}: {}", url, e.what())};
    }
}

// The products manifest of the server at base_url, through its index.
QByteArray download_manifest(const std::string& base_url, URLDownloader& downloader,
                             bool is_force_update_from_network)
{
    // The parts are joined as plain text, so base_url must end in "/": a base ending in "daily/"
    // gives "daily/streams/v1/index.json". The manifest's path is taken from the same base, not
    // from the index's folder.
    const auto index_url = base_url + "streams/v1/index.json";
    const auto index =
        read_index(index_url, downloader.download(url_of(index_url), is_force_update_from_network));
    return downloader.download(url_of(base_url + index.manifest_path),
                               is_force_update_from_network);
}

bool has_alias(const VMImageInfo& info, const std::string& alias)
{
    return std::find(info.aliases.begin(), info.aliases.end(), alias) != info.aliases.end();
}

// Null tells the caller that the key is not a name, so that it can go on to id prefixes.
const VMImageInfo* find_by_alias(const std::string& key, const StreamdexManifest& manifest)
{
    const auto it = manifest.image_records.find(key);
    return it == manifest.image_records.end() ? nullptr : it->second;
}

std::string search_key(const Query& query)
{
    // Besides choosing the default image, this keeps an empty key out of the prefix search, where
    // it would match every id.
    return query.release.empty() ? std::string{"default"} : query.release;
}
} // namespace

bool keep_all_mutator(VMImageInfo&)
{
    return true;
}

// Rejects nothing: an image with the aliases {"lts"} leaves with {"lts", "orlena"}, and one
// without "lts" leaves unchanged.
bool release_mutator(VMImageInfo& info)
{
    if (has_alias(info, "lts"))
        info.aliases.emplace_back("orlena");
    return true;
}

bool tolvcraft_mutator(VMImageInfo& info)
{
    // One accepted alias is enough to keep the image, and its other aliases stay as they are.
    return std::any_of(info.aliases.begin(), info.aliases.end(), is_supported_tolvcraft_alias);
}

bool core_mutator(VMImageInfo& info)
{
    // A copy, because release_codename is itself overwritten below. With "22" the image gets the
    // alias "core22", the release "core-22" and the title "Core 22". The data is rewritten even
    // when the result then rejects the image.
    const auto codename = info.release_codename;
    info.aliases = {"core" + codename};
    info.os = "Orlena";
    info.release = "core-" + codename;
    info.release_title = "Core " + codename;
    info.release_codename = info.release_title;
    return info.supported && info.version == "current";
}

bool is_supported_tolvcraft_alias(const std::string& alias)
{
    static const std::string number = "([0-9]+[24680])";
    // `number` brings its own group, so group 1 holds the version of a "core" alias and group 2
    // that of a ".04" alias; "devel" fills neither. The pattern is built on the first call, and
    // the language makes that initialization thread-safe, which matters as manifests are handled
    // on several threads.
    static const std::regex pattern{
        fmt::format("{}|{}|devel", fmt::format("core{}", number), fmt::format("{}\\.04", number)),
        std::regex::ECMAScript};

    std::smatch match;
    if (!std::regex_match(alias, match, pattern))
        return false;
    const auto version =
        match[1].matched && match[1].length() > 0 ? match[1].str() : match[2].str();
    if (version.empty())
        return true; // devel
    // "core20" gives 20 and "22.04" gives 22, both accepted; "16.04" matches the pattern but fails
    // here. "23.04" does not get this far, since the number must end in an even digit, nor does
    // "8.04", since it needs two digits.
    return std::stoi(version) >= 18;
}

OrlenaVMImageRemote::OrlenaVMImageRemote(std::string official_base_url, std::string stream_path,
                                         Mutator mutator,
                                         std::optional<std::string> mirror_setting_key)
    : official_base_url{std::move(official_base_url)}, stream_path{std::move(stream_path)},
      mutator{std::move(mutator)}, mirror_setting_key{std::move(mirror_setting_key)}
{
}

OrlenaVMImageRemote::OrlenaVMImageRemote(std::string official_base_url, std::string stream_path,
                                         std::optional<std::string> mirror_setting_key)
    : OrlenaVMImageRemote{std::move(official_base_url), std::move(stream_path), keep_all_mutator,
                          std::move(mirror_setting_key)}
{
}

std::string OrlenaVMImageRemote::official_url() const
{
    // download_manifest appends to this text, so stream_path has to end in "/", as the paths in
    // standard_orlena_remotes do.
    return official_base_url + stream_path;
}

std::optional<std::string> OrlenaVMImageRemote::mirror_url() const
{
    // A remote without a setting key and a setting left empty both mean that there is no mirror.
    // The setting is read at each call, so a change takes effect with the next fetch.
    if (!mirror_setting_key)
        return std::nullopt;
    // The setting accepts only https:// addresses and stores them with a final "/".
    const auto mirror = Settings::instance().get(QString::fromStdString(*mirror_setting_key));
    if (mirror.isEmpty())
        return std::nullopt;
    return mirror.toStdString() + stream_path;
}

bool OrlenaVMImageRemote::mutate(VMImageInfo& info) const
{
    return mutator(info);
}

OrlenaRemotes standard_orlena_remotes()
{
    const std::string mirror_key{"local.image.mirror"};
    // The order counts: supported_remotes and the loaded manifests keep it, and a hash search
    // returns the first match along it.
    OrlenaRemotes remotes;
    remotes.emplace_back("release", OrlenaVMImageRemote{cloud_image_server_url, "releases/",
                                                        release_mutator, mirror_key});
    remotes.emplace_back("daily", OrlenaVMImageRemote{cloud_image_server_url, "daily/",
                                                      keep_all_mutator, mirror_key});
    remotes.emplace_back("tolvcraft", OrlenaVMImageRemote{cloud_image_server_url, "buildd/daily/",
                                                          tolvcraft_mutator, mirror_key});
    // The mirror serves the installer images' path too: both servers are placeholders until an
    // installation names a mirror, and a remote that cannot be reached fails every refresh.
    remotes.emplace_back("core", OrlenaVMImageRemote{installer_image_server_url, "orlena-core/",
                                                     core_mutator, mirror_key});
    return remotes;
}

OrlenaVMImageHost::OrlenaVMImageHost(OrlenaRemotes remotes, URLDownloader* downloader)
    : BaseVMImageHost{downloader}, remotes{std::move(remotes)}
{
}

std::vector<std::string> OrlenaVMImageHost::supported_remotes()
{
    std::vector<std::string> names;
    for (const auto& [name, remote] : remotes)
        names.push_back(name);
    return names;
}

// Downloads here, with one thread per remote, and leaves the exchange of `manifests` to the
// returned function. A download that fails throws from here and leaves the loaded manifests as
// they were, whereas a malformed manifest costs only its own remote the update.
std::function<void()> OrlenaVMImageHost::fetch_manifests(bool is_force_update_from_network)
{
    // One remote's outcome: a manifest; none because it offers no supported image; or none
    // because its manifest was malformed, in which case the previous one stays.
    struct RemoteFetch
    {
        std::unique_ptr<StreamdexManifest> manifest;
        bool failed{false};
    };

    auto fetch_remote_manifest =
        [this, is_force_update_from_network](const std::string& name,
                                             const OrlenaVMImageRemote& remote) -> RemoteFetch
    {
        const auto official = remote.official_url();
        const auto mirror = remote.mirror_url();
        std::optional<QByteArray> official_bytes;
        try
        {
            // Only a DownloadException lets the mirror take over. A damaged index of the official
            // server is a runtime_error from read_index, which ends this task even when a mirror
            // is set.
            official_bytes =
                download_manifest(official, *url_downloader, is_force_update_from_network);
        }
        catch (const DownloadException& e)
        {
            // A mirror often stands in for a server that this host cannot reach at all.
            if (!mirror)
                throw;
            logging::log_warning(category,
                                 "Cannot reach the official server of remote \"{}\", using its "
                                 "mirror alone: {}",
                                 name, e.what());
        }
        std::optional<QByteArray> mirror_bytes;
        // Not guarded: once a mirror is set, failing to reach it fails the refresh, even if the
        // official server has answered.
        if (mirror)
            mirror_bytes =
                download_manifest(*mirror, *url_downloader, is_force_update_from_network);

        const auto mutate = [&remote](VMImageInfo& info) { return remote.mutate(info); };
        try
        {
            // official_bytes can be empty only when a mirror is set, since the handler above
            // rethrows otherwise, so mirror_bytes holds a value here.
            if (!official_bytes)
                return {StreamdexManifest::fromJson(*mirror_bytes, std::nullopt, *mirror, mutate),
                        false};
            // With both manifests at hand the official one goes first and the mirror's second,
            // while the address passed along is the mirror's. Without a mirror, mirror_bytes is
            // empty and the official address is used.
            return {StreamdexManifest::fromJson(*official_bytes, mirror_bytes,
                                                mirror ? *mirror : official, mutate),
                    false};
        }
        catch (const EmptyManifestException&)
        {
            log_empty_manifest(fmt::format("Did not find any supported products in \"{}\"", name));
            return {nullptr, false};
        }
        catch (const GenericManifestException& e)
        {
            log_manifest_update_failure(e.what());
            return {nullptr, true};
        }
    };

    std::vector<std::future<RemoteFetch>> tasks;
    tasks.reserve(remotes.size());
    // std::async would copy its arguments; std::cref hands over references into `remotes`, which
    // must stay unchanged until the tasks have been awaited below.
    for (const auto& [name, remote] : remotes)
        tasks.push_back(std::async(std::launch::async, fetch_remote_manifest, std::cref(name),
                                   std::cref(remote)));

    // Every task is awaited, also after one has failed: they use this host's members.
    std::vector<RemoteFetch> results;
    std::exception_ptr error;
    for (auto& task : tasks)
    {
        try
        {
            // Results arrive in the order of `remotes`, by which the returned function pairs them.
            // A failed task adds none, but then the rethrow below comes before any pairing.
            results.push_back(task.get());
        }
        catch (...)
        {
            // The error kept is the first in the order of the remotes, not the first in time.
            if (!error)
                error = std::current_exception();
        }
    }
    if (error)
        std::rethrow_exception(error);

    // std::function needs a copyable callable, and RemoteFetch holds a unique_ptr, hence the
    // shared pointer. Run the function once, as it moves the manifests out, and only while the
    // host exists.
    return [this, results = std::make_shared<std::vector<RemoteFetch>>(std::move(results))]
    {
        // The new list is built aside and then replaces the old one. If "release" succeeded,
        // "daily" was malformed and "core" was empty, it holds the new "release" and the previous
        // "daily", and "core" drops out.
        Manifests fetched;
        for (std::size_t i = 0; i < remotes.size(); ++i)
        {
            const auto& name = remotes[i].first;
            auto& result = (*results)[i];
            if (result.manifest)
            {
                fetched.emplace_back(name, std::move(result.manifest));
                continue;
            }
            if (!result.failed)
                continue;
            const auto previous =
                std::find_if(manifests.begin(), manifests.end(),
                             [&name](const auto& entry) { return entry.first == name; });
            // A remote that was malformed on its first fetch has no previous manifest and stays
            // absent, so that loaded_manifest_for throws for it.
            if (previous != manifests.end())
                fetched.emplace_back(name, std::move(previous->second));
        }
        manifests = std::move(fetched);
    };
}

// The reference is good until the function from the next fetch exchanges `manifests`.
const StreamdexManifest&
OrlenaVMImageHost::loaded_manifest_for(const std::string& remote_name) const
{
    for (const auto& [name, manifest] : manifests)
        if (name == remote_name)
            return *manifest;
    throw std::runtime_error{fmt::format("Remote \"{}\" is unknown or unreachable. If image mirror "
                                         "is enabled, please confirm it is valid.",
                                         remote_name)};
}

void OrlenaVMImageHost::for_each_entry_do_impl(const Action& action)
{
    for (const auto& [name, manifest] : manifests)
        for (const auto& product : manifest->products)
            action(name, product);
}

std::vector<VMImageInfo> OrlenaVMImageHost::all_images_for_impl(const std::string& remote_name,
                                                                bool allow_unsupported)
{
    std::vector<VMImageInfo> images;
    for (const auto& product : loaded_manifest_for(remote_name).products)
        if (product.supported || allow_unsupported)
            images.push_back(product);
    // The caller gets an error instead of an empty list, for instance when a remote has
    // unsupported images alone and allow_unsupported is not set.
    if (images.empty())
        throw std::runtime_error{
            fmt::format("Unable to find images for remote \"{}\"", remote_name)};
    return images;
}

VMImageInfo OrlenaVMImageHost::info_for_full_hash_impl(const std::string& full_hash)
{
    // Unsupported images are found too, and when several remotes have the hash, the first loaded
    // one answers.
    for (const auto& [name, manifest] : manifests)
        for (const auto& product : manifest->products)
            if (same_hash(product.id, full_hash))
                return product;
    throw ImageNotFoundException::for_hash(full_hash);
}

std::vector<std::pair<std::string, VMImageInfo>>
OrlenaVMImageHost::all_info_for_impl(const Query& query)
{
    const auto key = search_key(query);
    // Without a remote name only "release" and "daily" are searched, and both have to be loaded,
    // or loaded_manifest_for throws. The other remotes must be named.
    const std::vector<std::string> searched = query.remote_name.empty()
                                                  ? std::vector<std::string>{"release", "daily"}
                                                  : std::vector<std::string>{query.remote_name};

    std::vector<std::pair<std::string, VMImageInfo>> matches;
    for (const auto& remote : searched)
    {
        const auto& manifest = loaded_manifest_for(remote);
        if (const auto* product = find_by_alias(key, manifest))
        {
            // An exact name tells which image is wanted, so an unsupported one is an error here
            // instead of no match.
            if (!product->supported && !query.allow_unsupported)
                throw UnsupportedImageException{
                    fmt::format("The {} release is no longer supported.", query.release)};
            // A name gives at most one match per remote and skips the prefix search there, so
            // "default" can yield two matches, one from each searched remote.
            matches.emplace_back(remote, *product);
            continue;
        }

        // Not a name: a prefix of image ids. Unsupported images drop out silently here.
        std::vector<std::string> ids_added;
        for (const auto& product : manifest.products)
        {
            if (!product.id.starts_with(key) || (!product.supported && !query.allow_unsupported))
                continue;
            // A manifest can hold one id in several products; it is reported once. The list starts
            // anew for each remote, so the same id may still come from both.
            if (std::find(ids_added.begin(), ids_added.end(), product.id) != ids_added.end())
                continue;
            ids_added.push_back(product.id);
            matches.emplace_back(remote, product);
        }
    }
    return matches;
}

std::optional<VMImageInfo> OrlenaVMImageHost::info_for_impl(const Query& query)
{
    const auto matches = all_info_for_impl(query);
    if (matches.empty())
        return std::nullopt;

    const auto key = search_key(query);
    const auto& first = matches.front().second.id;
    // Several matches are ambiguous only if the first was found by a prefix, which shows in an id
    // that is longer than the key and begins with it. The key "ab" with the ids "abc1" and "abd2"
    // throws. The name "default" found in two remotes does not, nor does a complete id, and the
    // first match is returned.
    if (matches.size() > 1 && first.size() > key.size() && first.starts_with(key))
        throw std::runtime_error{fmt::format("Too many images matching \"{}\"", query.release)};
    return matches.front().second;
}
} // namespace kestrovia
