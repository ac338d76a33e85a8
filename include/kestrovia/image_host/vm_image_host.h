// A source of image-index entries: it loads its manifests over the network, keeps them in
// memory and answers queries against them. The daemon holds a list of these.
#pragma once

#include <kestrovia/image_host/query.h>
#include <kestrovia/streamdex/vm_image_info.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia
{
class VMImageHost : private DisabledCopyMove
{
public:
    using Action = std::function<void(const std::string& remote, const VMImageInfo& info)>;

    virtual ~VMImageHost() = default;

    // The one entry that the query names, or nothing.
    virtual std::optional<VMImageInfo> info_for(const Query& query) = 0;
    // Every entry that matches the query, with the remote it came from.
    virtual std::vector<std::pair<std::string, VMImageInfo>> all_info_for(const Query& query) = 0;
    // The entry whose id is this hash; throws ImageNotFoundException when there is none.
    virtual VMImageInfo info_for_full_hash(const std::string& full_hash) = 0;
    // The same, but without waiting: none while the host has nothing loaded yet to answer from.
    virtual std::optional<VMImageInfo> info_for_full_hash_if_loaded(const std::string& full_hash)
    {
        return info_for_full_hash(full_hash);
    }
    virtual std::vector<VMImageInfo> all_images_for(const std::string& remote_name,
                                                    bool allow_unsupported) = 0;
    // Calls the action for every loaded entry. The action must not refresh this host.
    virtual void for_each_entry_do(const Action& action) = 0;
    // The names of the host's remotes, whether loaded or not.
    virtual std::vector<std::string> supported_remotes() = 0;
    // Loads the manifests again; with the flag set, downloads bypass the disk cache.
    virtual void update_manifests(bool is_force_update_from_network) = 0;
};
} // namespace kestrovia
