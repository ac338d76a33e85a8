// The image host of the Orlena guest: several named remotes, each a streamdex index on an HTTPS
// server (optionally also read from a mirror the user configured), fetched in parallel; queries
// resolve an image name, alias or hash prefix against them.
//
// A remote whose official server cannot be reached is read from the mirror alone, and the "core"
// remote reads "local.image.mirror" like the other three: the official servers are placeholders
// until an installation names a mirror, and a download failure of any remote ends the whole
// refresh, so without this no image could ever be found. When both servers answer, the official
// manifest still decides which of the mirror's versions are used.
#pragma once

#include <kestrovia/image_host/base_vm_image_host.h>
#include <kestrovia/streamdex/streamdex_manifest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia
{
// The maker's image servers. Placeholders under the reserved domain .invalid: nothing points at
// a third party; a mirror (the "local.image.mirror" setting) serves real indexes.
inline constexpr const char* cloud_image_server_url = "https://cloud-images.kestrovia.invalid/";
inline constexpr const char* installer_image_server_url =
    "https://installer-images.kestrovia.invalid/";

bool keep_all_mutator(VMImageInfo& info);
// Entries aliased "lts" are also "orlena".
bool release_mutator(VMImageInfo& info);
// Keeps entries with at least one alias that is_supported_tolvcraft_alias accepts.
bool tolvcraft_mutator(VMImageInfo& info);
// Renames an entry after its code name; keeps only the supported "current" version.
bool core_mutator(VMImageInfo& info);
// core18 or later, 18.04 or later (even numbers only), or devel.
bool is_supported_tolvcraft_alias(const std::string& alias);

class OrlenaVMImageRemote
{
public:
    using Mutator = std::function<bool(VMImageInfo&)>;

    OrlenaVMImageRemote(std::string official_base_url, std::string stream_path, Mutator mutator,
                        std::optional<std::string> mirror_setting_key);
    OrlenaVMImageRemote(std::string official_base_url, std::string stream_path,
                        std::optional<std::string> mirror_setting_key);

    std::string official_url() const;
    // The mirror's address of this remote, when its setting names a mirror.
    std::optional<std::string> mirror_url() const;
    bool mutate(VMImageInfo& info) const;

private:
    std::string official_base_url;
    std::string stream_path;
    Mutator mutator;
    std::optional<std::string> mirror_setting_key;
};

using OrlenaRemotes = std::vector<std::pair<std::string, OrlenaVMImageRemote>>;

// "release", "daily", "tolvcraft" and "core", as the daemon configures them by default; all four
// can be read from the mirror named by "local.image.mirror".
OrlenaRemotes standard_orlena_remotes();

class OrlenaVMImageHost final : public BaseVMImageHost
{
public:
    OrlenaVMImageHost(OrlenaRemotes remotes, URLDownloader* downloader);

    std::vector<std::string> supported_remotes() override;

private:
    using Manifests = std::vector<std::pair<std::string, std::unique_ptr<StreamdexManifest>>>;

    std::optional<VMImageInfo> info_for_impl(const Query& query) override;
    std::vector<std::pair<std::string, VMImageInfo>> all_info_for_impl(const Query& query) override;
    VMImageInfo info_for_full_hash_impl(const std::string& full_hash) override;
    std::vector<VMImageInfo> all_images_for_impl(const std::string& remote_name,
                                                 bool allow_unsupported) override;
    void for_each_entry_do_impl(const Action& action) override;
    std::function<void()> fetch_manifests(bool is_force_update_from_network) override;

    const StreamdexManifest& loaded_manifest_for(const std::string& remote_name) const;

    Manifests manifests;
    const OrlenaRemotes remotes;
};
} // namespace kestrovia
