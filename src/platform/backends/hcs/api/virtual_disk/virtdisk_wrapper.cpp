#include "json_text.h"
#include "table_handle.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/file_ops.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kestrovia::hyperv::virtdisk
{
namespace
{
constexpr auto category = "HyperV-VirtDisk-Wrapper";
namespace lg = kestrovia::logging;

struct VirtDiskPredecessorError : FormattedExceptionBase<std::runtime_error>
{
    using FormattedExceptionBase<std::runtime_error>::FormattedExceptionBase;
};

// An open virtual disk, closed through the table when it goes.
using VirtualDiskHandle = detail::UniqueTableHandle<VirtDiskAPI, &VirtDiskAPI::CloseHandle, HANDLE>;

// An information buffer of a given size, aligned for GET_VIRTUAL_DISK_INFO.
class InfoBuffer
{
public:
    InfoBuffer(ULONG size, GET_VIRTUAL_DISK_INFO_VERSION version)
        : size_bytes{size}, storage{std::make_unique<std::uint64_t[]>(
                                (std::max<std::size_t>(size, sizeof(GET_VIRTUAL_DISK_INFO)) + 7) /
                                8)}
    {
        info()->Version = version;
    }

    GET_VIRTUAL_DISK_INFO* info() const noexcept
    {
        return reinterpret_cast<GET_VIRTUAL_DISK_INFO*>(storage.get());
    }
    ULONG size() const noexcept { return size_bytes; }

private:
    ULONG size_bytes;
    std::unique_ptr<std::uint64_t[]> storage; // zero-initialised
};

constexpr ULONG info_buffer_size = 32;
constexpr std::size_t parent_location_offset = 12;

std::u16string wide_path(const std::filesystem::path& path)
{
    return to_utf16(path.native());
}

std::string log_path(const std::filesystem::path& path)
{
    return detail::json_path_body(path);
}

VIRTUAL_STORAGE_TYPE detecting_storage_type()
{
    return {VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN, VIRTUAL_STORAGE_TYPE_VENDOR_UNKNOWN};
}

std::string storage_type_name(ULONG device_id)
{
    switch (device_id)
    {
    case VIRTUAL_STORAGE_TYPE_DEVICE_ISO:
        return "iso";
    case VIRTUAL_STORAGE_TYPE_DEVICE_VHD:
        return "vhd";
    case VIRTUAL_STORAGE_TYPE_DEVICE_VHDX:
        return "vhdx";
    case VIRTUAL_STORAGE_TYPE_DEVICE_VHDSET:
        return "vhdset";
    default:
        return "unknown";
    }
}

OperationResult make_virtdisk_result(DWORD code, std::string_view context)
{
    const auto result = hresult_from_win32(code);
    return {result,
            to_utf16(fmt::format("{} : {} ({:#x})", context, result_code_description(result),
                                 static_cast<std::uint32_t>(result)))};
}

OperationResult open_failure()
{
    return {E_FAIL, u"open_virtual_disk failed!"};
}

VirtualDiskHandle open_virtual_disk(const std::filesystem::path& path,
                                    VIRTUAL_DISK_ACCESS_MASK mask, OPEN_VIRTUAL_DISK_FLAG flags,
                                    OPEN_VIRTUAL_DISK_PARAMETERS* parameters)
{
    lg::log_debug(category, "open_virtual_disk(...) > vhdx_path: {}", log_path(path));
    auto storage_type = detecting_storage_type();
    HANDLE raw = nullptr;
    const auto code = VirtDiskAPI::instance().OpenVirtualDisk(
        &storage_type, wide_path(path).c_str(), mask, flags, parameters, &raw);
    VirtualDiskHandle handle{raw};
    if (code != ERROR_SUCCESS)
    {
        lg::log_error(category, "open_virtual_disk(...) > OpenVirtualDisk failed with: {}",
                      fmt::format("{}:{}", std::system_category().name(), code));
        return {};
    }
    return handle;
}

// The normalised form of a path: absolute, its existing leading part resolved.
std::filesystem::path normalised_path(const std::filesystem::path& path)
{
    return FileOps::instance().resolve_weakly(std::filesystem::absolute(path));
}

// The parent location of an open disk, read from the buffer that the table filled.
struct ParentLocation
{
    OperationResult result{};
    std::optional<std::filesystem::path> parent{}; // empty: no parent, or a failure
};

ParentLocation read_parent_location(const VirtualDiskHandle& handle)
{
    const auto& api = VirtDiskAPI::instance();
    ULONG size = info_buffer_size;
    auto buffer = std::make_unique<InfoBuffer>(size, GET_VIRTUAL_DISK_INFO_PARENT_LOCATION);
    auto code = api.GetVirtualDiskInformation(handle.get(), &size, buffer->info(), nullptr);
    const bool first_attempt = code != ERROR_INSUFFICIENT_BUFFER;
    if (!first_attempt)
    {
        buffer = std::make_unique<InfoBuffer>(size, GET_VIRTUAL_DISK_INFO_PARENT_LOCATION);
        code = api.GetVirtualDiskInformation(handle.get(), &size, buffer->info(), nullptr);
    }

    if (code == ERROR_VHD_INVALID_TYPE && first_attempt)
        return {};
    if (code != ERROR_SUCCESS)
        return {make_virtdisk_result(code, "GetVirtualDiskInformation failed")};
    if (!buffer->info()->ParentLocation.ParentResolved)
        return {{E_FAIL, u"Parent virtual disk path resolution failed!"}};

    const auto room = buffer->size() > parent_location_offset
                          ? (buffer->size() - parent_location_offset) / sizeof(WCHAR)
                          : 0;
    const std::u16string_view location{buffer->info()->ParentLocation.ParentLocationBuffer, room};
    const auto end = location.find(u'\0');
    if (end == std::u16string_view::npos)
        return {make_virtdisk_result(static_cast<DWORD>(E_INVALIDARG), "StringCbLengthW failed")};
    return {{}, std::filesystem::path{platform::to_narrow(location.substr(0, end))}};
}

void fill_predecessor(const VirtDiskWrapper& wrapper, const std::filesystem::path& predecessor,
                      const std::u16string& predecessor_text, PCWSTR& path_member,
                      ULONG& device_id_member)
{
    if (!FileOps::instance().exists(predecessor))
        throw VirtDiskPredecessorError{"Predecessor VHDX file `{}` does not exist!",
                                       predecessor.string()};
    path_member = predecessor_text.c_str();

    VirtualDiskInfo info;
    const auto result = wrapper.get_virtual_disk_info(predecessor, info);
    lg::log_debug(category, "create_virtual_disk(...) > source disk info fetch result `{}`",
                  result);
    device_id_member = VIRTUAL_STORAGE_TYPE_DEVICE_VHDX;
    if (!info.virtual_storage_type)
        throw VirtDiskPredecessorError{
            "Failed to retrieve the predecessor disk type for `{}`, error code: {}",
            predecessor.string(), result};

    const auto& type = *info.virtual_storage_type;
    if (type == "vhd")
        device_id_member = VIRTUAL_STORAGE_TYPE_DEVICE_VHD;
    else if (type == "vhdx")
        device_id_member = VIRTUAL_STORAGE_TYPE_DEVICE_VHDX;
    else if (type == "unknown")
        throw VirtDiskPredecessorError{"Unable to determine predecessor disk's (`{}`) type!",
                                       predecessor.string()};
    else
        throw VirtDiskPredecessorError{"Unsupported predecessor disk type"};
}
} // namespace

SourcePathParameters::SourcePathParameters(std::filesystem::path source) : path{std::move(source)}
{
    if (path.empty())
        throw std::invalid_argument{"Source disk path cannot be empty."};
}

ParentPathParameters::ParentPathParameters(std::filesystem::path parent) : path{std::move(parent)}
{
    if (path.empty())
        throw std::invalid_argument{"Parent disk path cannot be empty."};
}

OperationResult
VirtDiskWrapper::create_virtual_disk(const CreateVirtualDiskParameters& params) const
{
    lg::log_debug(category, "create_virtual_disk(...) > params: {}", params);

    auto storage_type =
        VIRTUAL_STORAGE_TYPE{VIRTUAL_STORAGE_TYPE_DEVICE_VHDX, VIRTUAL_STORAGE_TYPE_VENDOR_UNKNOWN};
    CREATE_VIRTUAL_DISK_PARAMETERS parameters{};
    parameters.Version = CREATE_VIRTUAL_DISK_VERSION_2;
    parameters.Version2.MaximumSize = params.size_in_bytes;
    CREATE_VIRTUAL_DISK_FLAG flags = CREATE_VIRTUAL_DISK_FLAG_NONE;
    std::u16string predecessor_text; // must outlive the creation call

    if (const auto* source = std::get_if<SourcePathParameters>(&params.predecessor))
    {
        predecessor_text = wide_path(source->path);
        fill_predecessor(*this, source->path, predecessor_text, parameters.Version2.SourcePath,
                         parameters.Version2.SourceVirtualStorageType.DeviceId);
        flags |= CREATE_VIRTUAL_DISK_FLAG_PREVENT_WRITES_TO_SOURCE_DISK;
        lg::log_debug(category, "create_virtual_disk(...) > cloning `{}` to `{}`",
                      log_path(source->path), log_path(params.path));
    }
    else if (const auto* parent = std::get_if<ParentPathParameters>(&params.predecessor))
    {
        predecessor_text = wide_path(parent->path);
        fill_predecessor(*this, parent->path, predecessor_text, parameters.Version2.ParentPath,
                         parameters.Version2.ParentVirtualStorageType.DeviceId);
        flags |= CREATE_VIRTUAL_DISK_FLAG_PREVENT_WRITES_TO_SOURCE_DISK;
        parameters.Version2.ParentVirtualStorageType.DeviceId = VIRTUAL_STORAGE_TYPE_DEVICE_VHDX;
        parameters.Version2.MaximumSize = 0; // the child takes the parent's size
    }
    else
    {
        parameters.Version2.BlockSizeInBytes =
            params.path.extension() == std::filesystem::path{".vhd"} ? 0x80000 : 0x100000;
    }

    HANDLE raw = nullptr;
    const auto code = VirtDiskAPI::instance().CreateVirtualDisk(
        &storage_type, wide_path(params.path).c_str(), VIRTUAL_DISK_ACCESS_NONE, nullptr, flags, 0,
        &parameters, nullptr, &raw);
    const VirtualDiskHandle handle{raw};
    if (code != ERROR_SUCCESS)
    {
        lg::log_warning(category, "create_virtual_disk(...) > CreateVirtualDisk failed with {}!",
                        code);
        return make_virtdisk_result(code, "CreateVirtualDisk failed");
    }
    return {};
}

OperationResult VirtDiskWrapper::resize_virtual_disk(const std::filesystem::path& path,
                                                     std::uint64_t new_size_bytes) const
{
    lg::log_debug(category, "resize_virtual_disk(...) > vhdx_path: {}, new_size_bytes: {}",
                  log_path(path), new_size_bytes);
    const auto handle =
        open_virtual_disk(path, VIRTUAL_DISK_ACCESS_ALL, OPEN_VIRTUAL_DISK_FLAG_NONE, nullptr);
    if (!handle)
        return open_failure();

    RESIZE_VIRTUAL_DISK_PARAMETERS parameters{};
    parameters.Version = RESIZE_VIRTUAL_DISK_VERSION_1;
    parameters.Version1.NewSize = new_size_bytes;
    const auto code = VirtDiskAPI::instance().ResizeVirtualDisk(
        handle.get(), RESIZE_VIRTUAL_DISK_FLAG_NONE, &parameters, nullptr);
    if (code != ERROR_SUCCESS)
    {
        lg::log_warning(category, "resize_virtual_disk(...) > ResizeVirtualDisk failed with {}!",
                        code);
        return make_virtdisk_result(code, "ResizeVirtualDisk failed");
    }
    return {};
}

OperationResult
VirtDiskWrapper::merge_virtual_disk_into_parent(const std::filesystem::path& child) const
{
    lg::log_debug(category, "merge_virtual_disk_into_parent(...) > child: {}", log_path(child));
    OPEN_VIRTUAL_DISK_PARAMETERS open_parameters{};
    open_parameters.Version = OPEN_VIRTUAL_DISK_VERSION_1;
    open_parameters.Version1.RWDepth = 2; // the child and its parent, both for writing
    const auto handle =
        open_virtual_disk(child, VIRTUAL_DISK_ACCESS_METAOPS | VIRTUAL_DISK_ACCESS_GET_INFO,
                          OPEN_VIRTUAL_DISK_FLAG_NONE, &open_parameters);
    if (!handle)
        return open_failure();

    MERGE_VIRTUAL_DISK_PARAMETERS parameters{};
    parameters.Version = MERGE_VIRTUAL_DISK_VERSION_1;
    parameters.Version1.MergeDepth = 1;
    const auto code = VirtDiskAPI::instance().MergeVirtualDisk(
        handle.get(), MERGE_VIRTUAL_DISK_FLAG_NONE, &parameters, nullptr);
    if (code != ERROR_SUCCESS)
    {
        lg::log_warning(category,
                        "merge_virtual_disk_into_parent(...) > MergeVirtualDisk failed with {}!",
                        result_code_description(hresult_from_win32(code)));
        return make_virtdisk_result(code, "MergeVirtualDisk failed");
    }
    return {};
}

OperationResult VirtDiskWrapper::reparent_virtual_disk(const std::filesystem::path& child,
                                                       const std::filesystem::path& parent) const
{
    lg::log_debug(category, "reparent_virtual_disk(...) > child: {}, new parent: {}",
                  log_path(child), log_path(parent));
    OPEN_VIRTUAL_DISK_PARAMETERS open_parameters{};
    open_parameters.Version = OPEN_VIRTUAL_DISK_VERSION_2;
    // The recorded parent is not opened, so a child whose parent is missing can be repointed.
    const auto handle = open_virtual_disk(child, VIRTUAL_DISK_ACCESS_NONE,
                                          OPEN_VIRTUAL_DISK_FLAG_NO_PARENTS, &open_parameters);
    if (!handle)
        return open_failure();

    const auto parent_text = wide_path(parent);
    SET_VIRTUAL_DISK_INFO info{};
    info.Version = SET_VIRTUAL_DISK_INFO_PARENT_PATH_WITH_DEPTH;
    info.ParentPathWithDepthInfo.ChildDepth = 1;
    info.ParentPathWithDepthInfo.ParentFilePath = parent_text.c_str();
    const auto code = VirtDiskAPI::instance().SetVirtualDiskInformation(handle.get(), &info);
    if (code != ERROR_SUCCESS)
    {
        lg::log_warning(category,
                        "reparent_virtual_disk(...) > SetVirtualDiskInformation failed with {}!",
                        code);
        return make_virtdisk_result(code, "reparent_virtual_disk failed");
    }
    return {};
}

OperationResult VirtDiskWrapper::get_virtual_disk_info(const std::filesystem::path& path,
                                                       VirtualDiskInfo& info) const
{
    lg::log_debug(category, "get_virtual_disk_info(...) > vhdx_path: {}", log_path(path));
    const auto handle =
        open_virtual_disk(path, VIRTUAL_DISK_ACCESS_ALL, OPEN_VIRTUAL_DISK_FLAG_NONE, nullptr);
    if (!handle)
        return open_failure();

    const auto& api = VirtDiskAPI::instance();
    for (const auto kind : {GET_VIRTUAL_DISK_INFO_SIZE, GET_VIRTUAL_DISK_INFO_VIRTUAL_STORAGE_TYPE})
    {
        ULONG size = info_buffer_size;
        const InfoBuffer buffer{size, kind};
        if (api.GetVirtualDiskInformation(handle.get(), &size, buffer.info(), nullptr) !=
            ERROR_SUCCESS)
        {
            lg::log_warning(category, "get_virtual_disk_info(...) > failed to get {}", kind);
            continue;
        }
        if (kind == GET_VIRTUAL_DISK_INFO_SIZE)
        {
            const auto& reported = buffer.info()->Size;
            info.size = VirtualDiskSizeInfo{reported.VirtualSize, reported.PhysicalSize,
                                            reported.BlockSize, reported.SectorSize};
        }
        else
        {
            info.virtual_storage_type =
                storage_type_name(buffer.info()->VirtualStorageType.DeviceId);
        }
    }
    return {};
}

OperationResult VirtDiskWrapper::list_virtual_disk_chain(const std::filesystem::path& path,
                                                         std::vector<std::filesystem::path>& chain,
                                                         std::optional<std::size_t> max_depth) const
{
    lg::log_debug(category, "list_virtual_disk_chain(...) > vhdx_path: {}", log_path(path));
    std::vector<std::filesystem::path> visited; // normalised, to notice a chain that loops
    auto current = path;
    while (!max_depth || *max_depth > 0)
    {
        std::optional<std::filesystem::path> parent;
        {
            const auto handle = open_virtual_disk(current, VIRTUAL_DISK_ACCESS_ALL,
                                                  OPEN_VIRTUAL_DISK_FLAG_NONE, nullptr);
            if (!handle)
                return open_failure();
            chain.push_back(current);
            visited.push_back(normalised_path(current));

            auto location = read_parent_location(handle);
            if (location.result.code != S_OK)
                return location.result;
            parent = std::move(location.parent);
        }
        if (!parent)
            break;
        if (max_depth && --*max_depth == 0)
            break;
        // A parent link that leads back into the chain would be followed for ever.
        if (std::find(visited.begin(), visited.end(), normalised_path(*parent)) != visited.end())
        {
            lg::log_error(category,
                          "list_virtual_disk_chain(...) > parent chain of {} loops back to {}",
                          log_path(path), log_path(*parent));
            return {E_FAIL, to_utf16(fmt::format("Virtual disk chain of `{}` loops back to `{}`",
                                                 path.string(), parent->string()))};
        }
        current = std::move(*parent);
    }

    std::string joined;
    for (std::size_t i = 0; i < chain.size(); ++i)
        joined.append(i == 0 ? "" : " | --> | ").append(chain[i].string());
    lg::log_debug(category, "list_virtual_disk_chain(...) > final chain: {}", joined);
    return {};
}

std::optional<std::filesystem::path> get_virtual_disk_parent(const std::filesystem::path& path)
{
    std::vector<std::filesystem::path> chain;
    if (const auto result = VirtDiskWrapper::instance().list_virtual_disk_chain(path, chain, 2);
        result.code != S_OK)
        throw VirtdiskSnapshotError{std::error_code{result.code, hresult_category()},
                                    "Could not inspect virtual disk chain for `{}`", path.string()};
    if (chain.empty())
        throw VirtdiskSnapshotError{std::error_code{127, std::generic_category()},
                                    "Virtual disk chain for `{}` is empty", path.string()};
    if (chain.size() == 1)
        return std::nullopt;
    return normalised_path(chain[1]);
}

bool is_virtual_disk_child_of(const std::filesystem::path& child,
                              const std::filesystem::path& parent)
{
    if (!FileOps::instance().exists(child) || !FileOps::instance().exists(parent))
        return false;
    const auto recorded = get_virtual_disk_parent(child);
    return recorded && *recorded == normalised_path(parent);
}
} // namespace kestrovia::hyperv::virtdisk
