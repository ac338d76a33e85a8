// A virtual-disk table over small JSON files, for tests that need disk chains that behave:
// a disk is {"parent": <path or null>, "blocks": {<name>: <text>, ...}}. What a guest would read
// from a disk is its chain's blocks, the child's winning (effective_blocks). Merging writes the
// child's blocks into its parent and leaves the child as it was; setting the parent rewrites the
// link. Install it with ReplacedSingleton<VirtDiskAPI, FakeVirtDiskAPI, AsIs>.
#pragma once

#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_api.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/platform.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kestrovia::test
{
// For ReplacedSingleton: a replacement that is not a gmock.
template <typename T>
using AsIs = T;

// Keeps disk contents in files and only the bookkeeping in memory. Opening or creating a disk
// yields a handle that maps to its path in `handles`; the later calls look the path up there and
// read or rewrite the file, so a change is seen through every handle to that disk. Merging and
// reparenting first pass through `injected`, where a test can make them fail or throw, and log to
// `changes` once they succeed. The overrides are const, hence the mutable members. Nothing is
// locked, so calls must not overlap between threads.
class FakeVirtDiskAPI : public hyperv::virtdisk::VirtDiskAPI
{
public:
    using path = std::filesystem::path;
    using Blocks = std::map<std::string, std::string>;
    using DWORD = hyperv::DWORD;
    using HANDLE = hyperv::HANDLE;

    // Contents of one disk file; a default-constructed Disk is an empty base disk.
    struct Disk
    {
        // Empty for a base disk, which the file stores as a JSON null.
        std::optional<path> parent;
        Blocks blocks;
    };

    // What a handle stands for, kept so that a test can check how a disk was opened.
    struct Open
    {
        path disk;
        hyperv::virtdisk::VIRTUAL_DISK_ACCESS_MASK mask;
        hyperv::virtdisk::OPEN_VIRTUAL_DISK_FLAG flags;
    };

    explicit FakeVirtDiskAPI(const Singleton<hyperv::virtdisk::VirtDiskAPI>::Pass& pass)
        : VirtDiskAPI{pass}
    {
    }

    // Replaces the whole file, so to change a disk, read it, alter the Disk and write it back.
    static void write_disk(const path& file, const Disk& disk)
    {
        boost::json::object blocks;
        for (const auto& [name, text] : disk.blocks)
            blocks[name] = text;
        boost::json::object json{{"blocks", std::move(blocks)}};
        json["parent"] =
            disk.parent ? boost::json::value(disk.parent->string()) : boost::json::value(nullptr);
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the next read_disk.
        std::ofstream{file, std::ios::trunc} << boost::json::serialize(json);
    }

    // Expects a file in the form write_disk produces: a missing or malformed one makes the JSON
    // parser or `at` throw rather than give an empty disk.
    static Disk read_disk(const path& file)
    {
        std::ifstream in{file};
        std::stringstream text;
        text << in.rdbuf();
        const auto json = boost::json::parse(text.str()).as_object();
        Disk disk;
        if (json.at("parent").is_string())
            disk.parent = std::string{json.at("parent").as_string()};
        for (const auto& [name, value] : json.at("blocks").as_object())
            disk.blocks[std::string{name}] = std::string{value.as_string()};
        return disk;
    }

    // What a guest reads from the disk: its chain's blocks, nearer disks winning.
    static Blocks effective_blocks(const path& file)
    {
        std::vector<Disk> chain;
        // The chain starts with the disk itself and ends at its base. The limit of 64 disks ends
        // the walk even if the links form a loop.
        for (std::optional<path> at = file; at && chain.size() < 64; at = chain.back().parent)
            chain.push_back(read_disk(*at));
        Blocks blocks;
        // Goes from the base to the child so that later writes win: a parent {a: "0", b: "2"}
        // under a child {a: "1"} gives {a: "1", b: "2"}.
        for (auto disk = chain.rbegin(); disk != chain.rend(); ++disk)
            for (const auto& [name, text] : disk->blocks)
                blocks[name] = text;
        return blocks;
    }

    // Succeeds only if the disk exists and, unless the flags exclude parents, the ancestors it can
    // follow exist too. The handle is written on success alone.
    DWORD OpenVirtualDisk(hyperv::virtdisk::PVIRTUAL_STORAGE_TYPE, hyperv::PCWSTR file,
                          hyperv::virtdisk::VIRTUAL_DISK_ACCESS_MASK mask,
                          hyperv::virtdisk::OPEN_VIRTUAL_DISK_FLAG flags,
                          hyperv::virtdisk::POPEN_VIRTUAL_DISK_PARAMETERS,
                          hyperv::PHANDLE handle) const override
    {
        const path disk = text(file);
        // Recorded before the checks, so `opened` lists failed attempts as well.
        opened.push_back(disk);
        if (!std::filesystem::exists(disk))
            return hyperv::ERROR_FILE_NOT_FOUND;
        if (!(flags & hyperv::virtdisk::OPEN_VIRTUAL_DISK_FLAG_NO_PARENTS))
        {
            auto parent = read_disk(disk).parent;
            // The depth limit ends the walk when the parent links form a loop; the open then still
            // succeeds.
            for (int depth = 0; parent && depth < 64; ++depth)
            {
                if (!std::filesystem::exists(*parent))
                    return hyperv::ERROR_FILE_NOT_FOUND;
                // A parent that exists but is no regular file, such as a device, has no JSON to
                // parse, so read_disk would throw on it.
                if (!std::filesystem::is_regular_file(*parent))
                    break; // not one of this table's disks: nothing further to follow
                parent = read_disk(*parent).parent;
            }
        }
        *handle = new_handle({disk, mask, flags});
        return hyperv::ERROR_SUCCESS;
    }

    // Creates the file and hands out an open handle, which the caller has to close. An existing
    // file is refused and left untouched.
    DWORD CreateVirtualDisk(hyperv::virtdisk::PVIRTUAL_STORAGE_TYPE, hyperv::PCWSTR file,
                            hyperv::virtdisk::VIRTUAL_DISK_ACCESS_MASK,
                            hyperv::PSECURITY_DESCRIPTOR,
                            hyperv::virtdisk::CREATE_VIRTUAL_DISK_FLAG, hyperv::ULONG,
                            hyperv::virtdisk::PCREATE_VIRTUAL_DISK_PARAMETERS parameters,
                            hyperv::LPOVERLAPPED, hyperv::PHANDLE handle) const override
    {
        const path disk = text(file);
        if (std::filesystem::exists(disk))
            return hyperv::ERROR_FILE_EXISTS;
        const auto& version2 = parameters->Version2;
        // A parent path takes precedence over a source path. With a parent the new disk is an
        // empty child; with a source it is a flattened copy of the source's whole chain, without a
        // parent; with neither it is an empty base disk.
        if (version2.ParentPath)
            write_disk(disk, {path{text(version2.ParentPath)}, {}});
        else if (version2.SourcePath)
            write_disk(disk, {std::nullopt, effective_blocks(text(version2.SourcePath))});
        else
            write_disk(disk, {});
        *handle = new_handle({disk, 0, 0});
        return hyperv::ERROR_SUCCESS;
    }

    DWORD ResizeVirtualDisk(HANDLE handle, hyperv::virtdisk::RESIZE_VIRTUAL_DISK_FLAG,
                            hyperv::virtdisk::PRESIZE_VIRTUAL_DISK_PARAMETERS,
                            hyperv::LPOVERLAPPED) const override
    {
        // Changes nothing on disk and checks only that the handle is open.
        return handles.count(handle) ? hyperv::ERROR_SUCCESS : hyperv::ERROR_INVALID_HANDLE;
    }

    // Merges into the direct parent only, whatever the parameters say. An unknown handle makes
    // `at` throw std::out_of_range instead of returning a code.
    DWORD MergeVirtualDisk(HANDLE handle, hyperv::virtdisk::MERGE_VIRTUAL_DISK_FLAG,
                           hyperv::virtdisk::PMERGE_VIRTUAL_DISK_PARAMETERS,
                           hyperv::LPOVERLAPPED) const override
    {
        const auto& disk = handles.at(handle).disk;
        // Comes before any read or write, so an injected failure leaves both files and `changes`
        // as they were.
        if (const auto failure = injected(merge_failures, disk))
            return *failure;
        const auto child = read_disk(disk);
        if (!child.parent)
            return hyperv::ERROR_VHD_INVALID_TYPE;
        auto parent = read_disk(*child.parent);
        // The child's text replaces the parent's under the same name; blocks found only in the
        // parent stay.
        for (const auto& [name, text] : child.blocks)
            parent.blocks[name] = text;
        write_disk(*child.parent, parent);
        changes.push_back("merge " + disk.string());
        return hyperv::ERROR_SUCCESS;
    }

    DWORD GetVirtualDiskInformation(HANDLE handle, hyperv::PULONG size,
                                    hyperv::virtdisk::PGET_VIRTUAL_DISK_INFO info,
                                    hyperv::PULONG) const override
    {
        using namespace hyperv::virtdisk;
        // Taken before the switch, since the parent query may overwrite *size. A caller that
        // retries with a larger buffer leaves two entries.
        info_buffer_sizes.push_back(*size);
        const auto& disk = handles.at(handle).disk;
        switch (info->Version)
        {
        case GET_VIRTUAL_DISK_INFO_SIZE:
            // Only the second value, the length of the JSON file, depends on the disk; the others
            // are the same for all disks.
            info->Size = {1ull << 30, std::filesystem::file_size(disk), 1u << 20, 512};
            return hyperv::ERROR_SUCCESS;
        case GET_VIRTUAL_DISK_INFO_VIRTUAL_STORAGE_TYPE:
            info->VirtualStorageType = {VIRTUAL_STORAGE_TYPE_DEVICE_VHDX, {}};
            return hyperv::ERROR_SUCCESS;
        case GET_VIRTUAL_DISK_INFO_PARENT_LOCATION:
        {
            const auto parent = read_disk(disk).parent;
            if (!parent)
                return hyperv::ERROR_VHD_INVALID_TYPE;
            const auto location = hyperv::to_utf16(parent->native());
            // Two bytes for each UTF-16 unit and the terminator, on top of 12: the nine-character
            // path /t/a.vhdx needs 12 + (9 + 1) * 2 = 32 bytes.
            const auto needed = static_cast<hyperv::ULONG>(12 + (location.size() + 1) * 2);
            // Reports the needed size through *size and writes nothing to the buffer, so the
            // caller can allocate that much and ask again.
            if (*size < needed)
            {
                *size = needed;
                return hyperv::ERROR_INSUFFICIENT_BUFFER;
            }
            // A missing parent is not an error here: the stored path is still returned, with this
            // flag false.
            info->ParentLocation.ParentResolved = std::filesystem::exists(*parent);
            std::memcpy(info->ParentLocation.ParentLocationBuffer, location.c_str(),
                        (location.size() + 1) * 2);
            return hyperv::ERROR_SUCCESS;
        }
        default:
            return hyperv::ERROR_INVALID_PARAMETER;
        }
    }

    DWORD SetVirtualDiskInformation(HANDLE handle,
                                    hyperv::virtdisk::PSET_VIRTUAL_DISK_INFO info) const override
    {
        const auto& disk = handles.at(handle).disk;
        // Checked before the injection, so an unsupported request neither runs `before_change` nor
        // uses up a prepared failure.
        if (info->Version != hyperv::virtdisk::SET_VIRTUAL_DISK_INFO_PARENT_PATH_WITH_DEPTH)
            return hyperv::ERROR_INVALID_PARAMETER;
        if (const auto failure = injected(reparent_failures, disk))
            return *failure;
        auto child = read_disk(disk);
        // Only the link changes. The child keeps its blocks, and the new parent need not exist
        // yet; a later open that follows parents is what notices.
        child.parent = path{text(info->ParentPathWithDepthInfo.ParentFilePath)};
        write_disk(disk, child);
        changes.push_back("reparent " + disk.string() + " " + child.parent->string());
        return hyperv::ERROR_SUCCESS;
    }

    // True for the first close of a handle and false for a second one or an unknown handle.
    hyperv::BOOL CloseHandle(HANDLE handle) const override { return handles.erase(handle) == 1; }

    // Failures to inject: the first matching call for a disk answers the code (then the entry is
    // used up). `before_change`, when set, runs before every change and may throw.
    mutable std::map<path, DWORD> merge_failures;
    // Keyed by the child's path as it was opened or created; links and relative paths are not
    // resolved for the lookup.
    mutable std::map<path, DWORD> reparent_failures;
    std::function<void()> before_change;

    mutable std::vector<path> opened;
    mutable std::vector<std::string> changes; // "merge <child>", "reparent <child> <parent>"
    mutable std::vector<hyperv::ULONG> info_buffer_sizes;
    // An entry that remains after the tested code has finished is a handle it did not close.
    mutable std::map<HANDLE, Open> handles; // still open

private:
    static std::string text(hyperv::PCWSTR wide)
    {
        return platform::to_narrow(hyperv::wide_view(wide));
    }

    // Each call gives a new value, even for a disk that is already open, so two opens of one disk
    // are closed separately.
    HANDLE new_handle(Open open) const
    {
        // Incremented before use: the first handle is 0x101, the next 0x102. Values are not
        // reused, so a closed handle does not come to mean another disk.
        const auto handle = reinterpret_cast<HANDLE>(++last_handle);
        handles.emplace(handle, std::move(open));
        return handle;
    }

    // Returns the code to fail with, or nothing when the change may go ahead.
    std::optional<DWORD> injected(std::map<path, DWORD>& failures, const path& disk) const
    {
        // Runs before the lookup, so if it throws, the prepared failure stays for a later call,
        // and a failure it adds itself applies to this one.
        if (before_change)
            before_change();
        const auto found = failures.find(disk);
        if (found == failures.end())
            return std::nullopt;
        // Copied first, because erasing the entry invalidates `found`.
        const auto code = found->second;
        failures.erase(found);
        return code;
    }

    mutable std::uintptr_t last_handle{0x100};
};
} // namespace kestrovia::test
