/*
 * Serves the images of a single remote from one JSON document that maps distribution names to
 * entries. A refresh has two halves: fetch_manifests downloads and parses without touching
 * `manifest`, and the function it returns installs the outcome when the caller runs it. The
 * lookups read `manifest`, which is null until such a function has run; until then a lookup by
 * remote name throws, a hash is not found, and iteration visits nothing.
 */
#include "hash_match.h"

#include <kestrovia/image_host/custom_vm_image_host.h>
#include <kestrovia/image_host/image_host_exceptions.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/network/url_downloader.h>

#include <QString>
#include <QSysInfo>
#include <QUrl>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <stdexcept>
#include <string_view>

namespace kestrovia
{
namespace json = boost::json;

namespace
{
constexpr auto category = "custom_image_host";
} // namespace

// The map is built from the member `products`, since `images` has been moved from by then. This
// relies on `products` being declared ahead of `lookup`.
CustomHostManifest::CustomHostManifest(std::vector<VMImageInfo> images)
    : products{std::move(images)}, lookup{map_entries_by_id_and_alias(products)}
{
}

CustomVMImageHost::CustomVMImageHost(URLDownloader* downloader)
    : BaseVMImageHost{downloader}, arch{QSysInfo::currentCpuArchitecture().toStdString()}
{
}

std::vector<std::string> CustomVMImageHost::supported_remotes()
{
    return {remote_name};
}

std::string CustomVMImageHost::distributions_url()
{
    // A variable that is unset and one that is set to nothing both read as empty, so either gives
    // the default address.
    const auto from_environment = qEnvironmentVariable("KESTROVIA_DISTRIBUTIONS_URL");
    return from_environment.isEmpty() ? std::string{default_distributions_url}
                                      : from_environment.toStdString();
}

// nullopt means a failure, an empty vector a valid document with no usable entry: fetch_manifests
// keeps the old images for the first and replaces them for the second. Around the download only
// DownloadException is handled; anything else goes to the caller.
std::optional<std::vector<VMImageInfo>>
CustomVMImageHost::fetch_image_info(bool is_force_update_from_network)
{
    const auto url = distributions_url();
    logging::log_debug(category, "Fetching images from {}", url);

    QByteArray bytes;
    try
    {
        bytes = url_downloader->download(QUrl{QString::fromStdString(url)},
                                         is_force_update_from_network);
    }
    catch (const DownloadException& e)
    {
        logging::log_warning(category, "Failed to download manifest: {}", e.what());
        return std::nullopt;
    }

    std::vector<VMImageInfo> images;
    try
    {
        json::parse_options options;
        options.max_depth = 32;
        const auto document = json::parse(
            std::string_view{bytes.constData(), static_cast<size_t>(bytes.size())}, {}, options);
        // A document that is valid JSON but not an object throws here, and so ends in the same
        // nullopt as a syntax error.
        const auto& distributions = document.as_object();
        logging::log_debug(category, "Found {} items", distributions.size());

        const ArchContext context{arch};
        for (const auto& [name, entry] : distributions)
        {
            // The inner handler keeps one unsupported entry from reaching the outer one, which
            // gives up the document: of ten entries with one unsupported, nine remain.
            try
            {
                images.push_back(tag_invoke(json::value_to_tag<VMImageInfo>{}, entry, context));
            }
            catch (const UnsupportedArchException&)
            {
                logging::log_debug(category, "Skipping unsupported distro '{}' for arch '{}'",
                                   std::string_view{name}, arch);
            }
        }
    }
    catch (const std::exception&)
    {
        // One bad entry spoils the whole index: it is one document from one publisher.
        logging::log_warning(category,
                             "Failed to parse manifest: file does not contain a valid JSON object");
        return std::nullopt;
    }
    return images;
}

std::function<void()> CustomVMImageHost::fetch_manifests(bool is_force_update_from_network)
{
    // The download is over before the function is returned. That function captures `this`, so the
    // host must outlive it, and it moves the images out, so it is to be run once.
    auto images = fetch_image_info(is_force_update_from_network);
    return [this, images = std::move(images)]() mutable
    {
        // A failed download or parse keeps the images known so far; before any success the host
        // answers as an empty one.
        if (!images && manifest)
            return;
        manifest = std::make_unique<CustomHostManifest>(images ? std::move(*images)
                                                               : std::vector<VMImageInfo>{});
    };
}

// The reference points into `manifest` and is good until the function from the next fetch replaces
// it.
const CustomHostManifest& CustomVMImageHost::custom_manifest_for(const std::string& name) const
{
    if (name != remote_name || !manifest)
        throw std::runtime_error{fmt::format("Remote \"{}\" is unknown or unreachable.", name)};
    return *manifest;
}

std::optional<VMImageInfo> CustomVMImageHost::info_for_impl(const Query& query)
{
    const auto& loaded = custom_manifest_for(query.remote_name);
    // The release has to equal a key as a whole; a prefix of an id finds nothing here.
    const auto it = loaded.lookup.find(query.release);
    if (it == loaded.lookup.end())
        return std::nullopt;
    return *it->second;
}

std::vector<std::pair<std::string, VMImageInfo>>
CustomVMImageHost::all_info_for_impl(const Query& query)
{
    auto info = info_for_impl(query);
    if (!info)
        return {};
    return {{query.remote_name, std::move(*info)}};
}

VMImageInfo CustomVMImageHost::info_for_full_hash_impl(const std::string& full_hash)
{
    // same_hash ignores case but wants equal lengths, so a shortened hash does not match.
    if (manifest)
        for (const auto& product : manifest->products)
            if (same_hash(product.id, full_hash))
                return product;
    throw ImageNotFoundException::for_hash(full_hash);
}

std::vector<VMImageInfo> CustomVMImageHost::all_images_for_impl(const std::string& name, bool)
{
    return custom_manifest_for(name).products;
}

void CustomVMImageHost::for_each_entry_do_impl(const Action& action)
{
    if (!manifest)
        return;
    for (const auto& product : manifest->products)
        action(remote_name, product);
}
} // namespace kestrovia
