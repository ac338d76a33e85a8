/*
 * Routes image queries to hosts: one that names a remote goes to the host serving it, and any
 * other goes through the hosts in their given order until one answers. The hosts are not owned, so
 * they must outlive the vault.
 */
#include <kestrovia/image_host/vm_image_host.h>
#include <kestrovia/image_vault/base_vm_image_vault.h>

#include <fmt/format.h>

#include <stdexcept>

namespace kestrovia
{
BaseVMImageVault::BaseVMImageVault(std::vector<VMImageHost*> image_hosts)
    : image_hosts{std::move(image_hosts)},
      remote_hosts{ImageVaultUtils::instance().map_hosts_by_remote(this->image_hosts)}
{
}

VMImageHost* BaseVMImageVault::image_host_for(const std::string& remote_name) const
{
    if (const auto it = remote_hosts.find(remote_name); it != remote_hosts.end())
        return it->second;
    throw std::runtime_error{
        fmt::format("Remote '{}' is not found. Please use `kestrovia find` for supported remotes "
                    "and images.",
                    remote_name)};
}

std::optional<VMImageInfo> BaseVMImageVault::info_for(const Query& query) const
{
    if (!query.remote_name.empty())
        return image_host_for(query.remote_name)->info_for(query);

    for (auto* host : image_hosts)
        if (auto info = host->info_for(query))
            return info;
    return std::nullopt;
}

std::vector<std::pair<std::string, VMImageInfo>>
BaseVMImageVault::all_info_for(const Query& query) const
{
    if (!query.remote_name.empty())
        return image_host_for(query.remote_name)->all_info_for(query);

    // The first host with matches answers alone; lists of different hosts are not merged.
    for (auto* host : image_hosts)
        if (auto all = host->all_info_for(query); !all.empty())
            return all;
    return {};
}
} // namespace kestrovia
