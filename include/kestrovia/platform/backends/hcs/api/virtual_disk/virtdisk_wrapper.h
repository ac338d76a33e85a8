// The one place through which the HCS backend works on virtual disk files: create (blank, full
// copy or differencing child), resize, merge into the parent, reparent, inspect, list the chain of
// parents. Each operation opens the file through VirtDiskAPI, closes every handle before it
// returns and reports through an OperationResult; only unusable creation input throws.
//
// Paths keep their native form on Linux (the separator conversions of the Windows service are the
// identity here).
#pragma once

#include <kestrovia/platform/backends/hcs/api/operation_result.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_api.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_snapshot_error.h>
#include <kestrovia/utils/singleton.h>

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestrovia::hyperv::virtdisk
{
// A full copy of an existing disk. An empty path throws std::invalid_argument.
struct SourcePathParameters
{
    explicit SourcePathParameters(std::filesystem::path source);
    std::filesystem::path path;
};

// A differencing child of an existing disk. An empty path throws std::invalid_argument.
struct ParentPathParameters
{
    explicit ParentPathParameters(std::filesystem::path parent);
    std::filesystem::path path;
};

struct CreateVirtualDiskParameters
{
    // Blank disks and copies (0 takes the source's size); a differencing child takes its
    // parent's size whatever this says.
    std::uint64_t size_in_bytes{0};
    std::filesystem::path path{};
    std::variant<std::monostate, SourcePathParameters, ParentPathParameters> predecessor{};
};

struct VirtualDiskSizeInfo
{
    std::uint64_t virtual_size{0};
    std::uint64_t physical_size{0};
    std::uint64_t block_size{0};
    std::uint64_t sector_size{0};

    friend bool operator==(const VirtualDiskSizeInfo&, const VirtualDiskSizeInfo&) = default;
};

// A field is empty when its query failed.
struct VirtualDiskInfo
{
    std::optional<VirtualDiskSizeInfo> size{};
    std::optional<std::string> virtual_storage_type{}; // "iso", "vhd", "vhdx", "vhdset", "unknown"
};

struct VirtDiskWrapper : public Singleton<VirtDiskWrapper>
{
    explicit VirtDiskWrapper(const Singleton<VirtDiskWrapper>::Pass& pass) noexcept
        : Singleton<VirtDiskWrapper>{pass}
    {
    }
    virtual ~VirtDiskWrapper() = default;

    // Throws std::runtime_error when the source or parent is missing or of an unusable type;
    // nothing is created then.
    virtual OperationResult create_virtual_disk(const CreateVirtualDiskParameters& params) const;
    virtual OperationResult resize_virtual_disk(const std::filesystem::path& path,
                                                std::uint64_t new_size_bytes) const;
    // The child's data goes into its immediate parent; the child file stays.
    virtual OperationResult
    merge_virtual_disk_into_parent(const std::filesystem::path& child) const;
    // Works also when the recorded parent is missing or has moved.
    virtual OperationResult reparent_virtual_disk(const std::filesystem::path& child,
                                                  const std::filesystem::path& parent) const;
    // Succeeds once the disk opens; a field whose query failed stays as it was.
    virtual OperationResult get_virtual_disk_info(const std::filesystem::path& path,
                                                  VirtualDiskInfo& info) const;
    // Appends the disk, then its parent, grandparent and so on (at most `max_depth` entries).
    // A parent chain that comes back to a disk already listed is an error.
    virtual OperationResult
    list_virtual_disk_chain(const std::filesystem::path& path,
                            std::vector<std::filesystem::path>& chain,
                            std::optional<std::size_t> max_depth = std::nullopt) const;
};

// The parent recorded in a differencing disk (normalised), or nothing for a disk without one.
// Throws VirtdiskSnapshotError when the chain cannot be read.
std::optional<std::filesystem::path> get_virtual_disk_parent(const std::filesystem::path& path);

// Whether both files exist and the child's recorded parent is `parent`.
bool is_virtual_disk_child_of(const std::filesystem::path& child,
                              const std::filesystem::path& parent);
} // namespace kestrovia::hyperv::virtdisk

template <>
struct fmt::formatter<kestrovia::hyperv::virtdisk::CreateVirtualDiskParameters>
    : fmt::formatter<std::string_view>
{
    template <typename FormatContext>
    auto format(const kestrovia::hyperv::virtdisk::CreateVirtualDiskParameters& params,
                FormatContext& ctx) const
    {
        return fmt::format_to(ctx.out(), "Size (in bytes): ({}) | Path: ({}) ",
                              params.size_in_bytes, params.path.string());
    }
};
