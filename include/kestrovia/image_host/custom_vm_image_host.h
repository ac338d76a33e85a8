// The image host of other distributions: one JSON document, the distributions index, fetched over
// HTTPS from $KESTROVIA_DISTRIBUTIONS_URL or the built-in address, served as one unnamed remote.
#pragma once

#include <kestrovia/image_host/base_vm_image_host.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrovia
{
// A placeholder under the reserved domain .invalid: tests and installations name the real index
// in KESTROVIA_DISTRIBUTIONS_URL.
inline constexpr const char* default_distributions_url =
    "https://images.kestrovia.invalid/distributions.json";

struct CustomHostManifest
{
    explicit CustomHostManifest(std::vector<VMImageInfo> images);

    const std::vector<VMImageInfo> products;
    const ImageInfoLookup lookup;
};

class CustomVMImageHost final : public BaseVMImageHost
{
public:
    explicit CustomVMImageHost(URLDownloader* downloader);

    std::vector<std::string> supported_remotes() override;

    // The address of the distributions index, read again at every refresh.
    static std::string distributions_url();

private:
    std::optional<VMImageInfo> info_for_impl(const Query& query) override;
    std::vector<std::pair<std::string, VMImageInfo>> all_info_for_impl(const Query& query) override;
    VMImageInfo info_for_full_hash_impl(const std::string& full_hash) override;
    std::vector<VMImageInfo> all_images_for_impl(const std::string& remote_name,
                                                 bool allow_unsupported) override;
    void for_each_entry_do_impl(const Action& action) override;
    std::function<void()> fetch_manifests(bool is_force_update_from_network) override;

    const CustomHostManifest& custom_manifest_for(const std::string& remote_name) const;
    // The images of the index, or nothing when it could not be downloaded or parsed.
    std::optional<std::vector<VMImageInfo>> fetch_image_info(bool is_force_update_from_network);

    const std::string arch;
    std::unique_ptr<CustomHostManifest> manifest;
    const std::string remote_name;
};
} // namespace kestrovia
