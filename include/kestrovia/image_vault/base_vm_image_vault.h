// The index look-ups of the vault over the daemon's image hosts, asked in configuration order.
#pragma once

#include <kestrovia/image_vault/image_vault_utils.h>
#include <kestrovia/image_vault/vm_image_vault.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia
{
class BaseVMImageVault : public VMImageVault
{
public:
    explicit BaseVMImageVault(std::vector<VMImageHost*> image_hosts);

    // Throws "Remote '<name>' is not found. ..." for a remote that no host serves.
    VMImageHost* image_host_for(const std::string& remote_name) const override;
    // With a remote, that remote's host answers; otherwise the first host with any match does.
    std::vector<std::pair<std::string, VMImageInfo>>
    all_info_for(const Query& query) const override;
    virtual std::optional<VMImageInfo> info_for(const Query& query) const;

protected:
    const std::vector<VMImageHost*> image_hosts;
    const ImageHostTable remote_hosts;
};
} // namespace kestrovia
