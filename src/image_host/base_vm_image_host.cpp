#include <kestrovia/image_host/base_vm_image_host.h>
#include <kestrovia/logging/log.h>

#include <mutex>

namespace kestrovia
{
namespace
{
constexpr auto category = "VMImageHost";
} // namespace

BaseVMImageHost::BaseVMImageHost(URLDownloader* downloader) : url_downloader{downloader} {}

std::optional<VMImageInfo> BaseVMImageHost::info_for(const Query& query)
{
    std::shared_lock lock{mutex};
    return info_for_impl(query);
}

std::vector<std::pair<std::string, VMImageInfo>> BaseVMImageHost::all_info_for(const Query& query)
{
    std::shared_lock lock{mutex};
    return all_info_for_impl(query);
}

VMImageInfo BaseVMImageHost::info_for_full_hash(const std::string& full_hash)
{
    std::shared_lock lock{mutex};
    return info_for_full_hash_impl(full_hash);
}

std::optional<VMImageInfo>
BaseVMImageHost::info_for_full_hash_if_loaded(const std::string& full_hash)
{
    // Only the first load, or the short step that puts new manifests in place, holds the lock.
    std::shared_lock lock{mutex, std::try_to_lock};
    if (!lock.owns_lock())
        return std::nullopt;
    return info_for_full_hash_impl(full_hash);
}

std::vector<VMImageInfo> BaseVMImageHost::all_images_for(const std::string& remote_name,
                                                         bool allow_unsupported)
{
    std::shared_lock lock{mutex};
    return all_images_for_impl(remote_name, allow_unsupported);
}

void BaseVMImageHost::for_each_entry_do(const Action& action)
{
    std::shared_lock lock{mutex};
    for_each_entry_do_impl(action);
}

void BaseVMImageHost::update_manifests(bool is_force_update_from_network)
{
    const std::lock_guard refreshing{refresh_mutex};
    std::unique_lock lock{mutex, std::defer_lock};
    if (!loaded)
        lock.lock();
    const auto install = fetch_manifests(is_force_update_from_network);
    if (!lock.owns_lock())
        lock.lock();
    install();
    loaded = true;
}

void BaseVMImageHost::log_manifest_update_failure(const std::string& details)
{
    logging::log_warning(category, "Could not update manifest: {}", details);
}

void BaseVMImageHost::log_empty_manifest(const std::string& message)
{
    logging::log(logging::Level::info, category, logging::CString{message});
}
} // namespace kestrovia
