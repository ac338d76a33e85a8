/*
 * Serves the Windows virtual disk calls on Linux, reading images with probe_disk_image and
 * disk_chain and changing them mostly through QemuImg. Creating and opening put an OpenDisk into
 * the DiskHandles table; resizing, merging, querying and re-parenting find it there by handle. An
 * OpenDisk keeps its chain with the disk itself at index 0 and its parent at index 1, and a count
 * of links, from the front, that may be written. The calls that change a disk test that count, and
 * they re-read the disk first because the stored image may be stale. New images are built in a
 * PendingFile and committed only once every step has succeeded.
 */
#include "disk_handles.h"
#include "image_lock.h"
#include "pending_file.h"
#include "qemu_img.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/linux/compute/service_codes.h>
#include <kestrovia/platform/linux/compute/table_boundary.h>
#include <kestrovia/platform/linux/virtdisk/linux_virtdisk_api.h>
#include <kestrovia/platform/platform.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <system_error>

namespace kestrovia::hyperv::virtdisk
{
namespace
{
namespace fs = std::filesystem;

constexpr auto category = "virtdisk";
// Disk sizes given by callers must be multiples of this, and it is the only sector size that
// create_blank accepts by name.
constexpr std::uint64_t sector = 512;
constexpr std::uint32_t min_vhdx_block = 1u << 20;
constexpr std::uint32_t max_vhdx_block = 256u << 20;
// Bytes from the start of the info structure to the parent path text. write_parent_location uses
// it both to size the reply and to place the text, so the two stay in step.
constexpr std::size_t parent_location_offset = 12;

// Folds "." and ".." by text alone and resolves no links: /a/b/../c.vhdx becomes /a/c.vhdx even
// where b is a link. Code that compares files must canonicalise first, as set_parent does.
fs::path path_of(PCWSTR text)
{
    return fs::absolute(fs::path{platform::to_narrow(wide_view(text))}).lexically_normal();
}

// Looks only at the number in the exception, so whoever throws must put an errno value there.
// ELOOP is taken as a cycle of parents and EINVAL as a file that is no disk image.
DWORD error_of(const std::system_error& error)
{
    switch (error.code().value())
    {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ELOOP:
        return ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED;
    case EINVAL:
        return ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
    case EBUSY:
        return ERROR_SHARING_VIOLATION;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// open_disk compares this id with the type the caller asked for, and disk_information reports it,
// so both give the same answer. VHDX and qcow2 share an id; code that must tell them apart has to
// test the format.
ULONG device_id_of(ImageFormat format)
{
    switch (format)
    {
    case ImageFormat::iso:
        return VIRTUAL_STORAGE_TYPE_DEVICE_ISO;
    case ImageFormat::vhd:
        return VIRTUAL_STORAGE_TYPE_DEVICE_VHD;
    case ImageFormat::vhdx:
    case ImageFormat::qcow2: // a differencing disk of this host
        return VIRTUAL_STORAGE_TYPE_DEVICE_VHDX;
    case ImageFormat::unknown:
        break;
    }
    return VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN;
}

// A disk this table can work with, or the code that says why not.
DWORD usable(const fs::path& path, const DiskImage& image)
{
    if (image.format == ImageFormat::unknown)
        return ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
    // The field holds the reason as text; empty means that nothing stands in the way.
    if (!image.unsupported.empty())
    {
        logging::log_warning(category, "{}: {}", path.string(), image.unsupported);
        return ERROR_NOT_SUPPORTED;
    }
    return ERROR_SUCCESS;
}

// A disk that may take part in a chain: a virtual hard disk, not an ISO image.
DWORD usable_in_chain(const fs::path& path, const DiskImage& image)
{
    // ERROR_SUCCESS is 0, so the branch is taken for failures only. The same form is used
    // throughout.
    if (const auto code = usable(path, image))
        return code;
    return image.format == ImageFormat::iso ? ERROR_VIRTDISK_NOT_VIRTUAL_DISK : ERROR_SUCCESS;
}

// A disk that holds all that its tables name. A disk cut short would be read as zeros, or as its
// parent, where its own data were: it is refused as corrupt. Each parent is checked where it is
// opened itself, so that an open reads the tables of one disk only.
DWORD whole(const fs::path& path, const DiskImage& image)
{
    try
    {
        const auto missing = missing_part(path, image);
        if (!missing)
            return ERROR_SUCCESS;
        logging::log_warning(category, "{} is cut short: {}", path.string(), *missing);
        return ERROR_FILE_CORRUPT;
    }
    catch (const std::system_error& error)
    {
        return error_of(error);
    }
}

// The disk and, unless asked not to, its whole chain of parents.
DWORD read_chain(const fs::path& path, bool with_parents, std::vector<ChainLink>& chain)
{
    try
    {
        // Either way the disk itself must end up at index 0, which the checks below rely on.
        // Without parents the chain has exactly one link, even if the image names a parent.
        if (with_parents)
            chain = disk_chain(path);
        else
            chain = {ChainLink{path, probe_disk_image(path)}};
    }
    catch (const std::system_error& error)
    {
        // Only the disk itself is "not found"; a missing parent is a broken chain.
        const bool parent_missing = error.code().value() == ENOENT && fs::exists(path);
        logging::log_debug(category, "cannot read the chain of {}: {}", path.string(),
                           error.what());
        // If child.vhdx exists but its base is gone, ENOENT becomes
        // ERROR_VHD_PARENT_VHD_NOT_FOUND; if child.vhdx itself is gone, it becomes
        // ERROR_FILE_NOT_FOUND.
        return parent_missing ? ERROR_VHD_PARENT_VHD_NOT_FOUND : error_of(error);
    }
    // An ISO image passes here, because it may be opened on its own. Callers that need a hard disk
    // check the front link again with usable_in_chain.
    if (const auto code = usable(path, chain.front().image))
        return code;
    if (const auto code = whole(path, chain.front().image))
        return code;
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (const auto code = usable_in_chain(chain[i].path, chain[i].image))
            return code;
    return ERROR_SUCCESS;
}

// How deep into the chain an open with these arguments may write: 0 for a read-only open.
std::size_t writable_depth(VIRTUAL_DISK_ACCESS_MASK mask, const OPEN_VIRTUAL_DISK_PARAMETERS* p)
{
    // Version 2 ignores the access mask and never yields more than 1, so a handle opened this way
    // cannot merge: merge_disk needs 2.
    if (p && p->Version == OPEN_VIRTUAL_DISK_VERSION_2)
        return p->Version2.ReadOnly || p->Version2.GetInfoOnly ? 0 : 1;
    // A mask that is empty or asks for information only gives 0 whatever RWDepth says. Otherwise
    // RWDepth counts links from the disk downwards: 1 is the disk alone, 2 adds its parent.
    if (p && p->Version == OPEN_VIRTUAL_DISK_VERSION_1)
        return (mask & ~VIRTUAL_DISK_ACCESS_GET_INFO) ? p->Version1.RWDepth : 0;
    return (mask & ~VIRTUAL_DISK_ACCESS_GET_INFO) ? 1 : 0;
}

// Re-reads the disk of a handle: another handle may have changed it since the open.
DWORD refresh(OpenDisk& disk)
{
    try
    {
        // Only the front link is renewed. The parents keep the image read at the open, which is
        // why merge_disk probes its parent again.
        disk.chain.front().image = probe_disk_image(disk.path);
        return ERROR_SUCCESS;
    }
    catch (const std::system_error& error)
    {
        return error_of(error);
    }
}

// Must run after the commit, since it reads the chain back from the final path. A depth of 1 lets
// the creator resize the disk or change its parent, but not merge it.
std::shared_ptr<OpenDisk> open_new_disk(const fs::path& path)
{
    auto disk = std::make_shared<OpenDisk>();
    disk->path = path;
    disk->chain = disk_chain(path);
    disk->writable_depth = 1;
    return disk;
}

DWORD create_child(const fs::path& parent, std::uint64_t size, PendingFile& pending)
{
    // The whole chain is read, not just the parent, so that a broken or unsupported ancestor is
    // refused before a child is written on top of it.
    std::vector<ChainLink> chain;
    if (const auto code = read_chain(parent, true, chain))
        return code;
    // read_chain lets an ISO image through at the front; a parent has to be a hard disk.
    if (const auto code = usable_in_chain(parent, chain.front().image))
        return code;
    const auto& image = chain.front().image;
    // qemu-img takes a child smaller than its parent without a word; the guest would lose the
    // end of its disk.
    if (size != 0 && size < image.virtual_size)
        return ERROR_INVALID_PARAMETER;
    return QemuImg::create_child(pending.path(), parent, image.format, size);
}

// Copies the source into a VHDX, directly when the size stays the same, or into a larger blank
// disk made beforehand. With a source of 10 GiB, a size of 0 or 10 GiB converts directly, 20 GiB
// creates the blank disk first, and 5 GiB is refused.
DWORD create_copy(const fs::path& source, std::uint64_t size, PendingFile& pending)
{
    std::vector<ChainLink> chain;
    if (const auto code = read_chain(source, true, chain))
        return code;
    if (const auto code = usable_in_chain(source, chain.front().image))
        return code;
    const auto& image = chain.front().image;
    if (size == 0 || size == image.virtual_size)
        return QemuImg::convert_to_vhdx(source, image.format, pending.path(), false);
    // Only a size that differs from the source's gets this far, so the sector rule applies to
    // enlarged copies alone.
    if (size < image.virtual_size || size % sector != 0)
        return ERROR_INVALID_PARAMETER;
    // The larger disk takes over the source's block size. The last argument of the conversion
    // below is true because the target now exists.
    if (const auto code = QemuImg::create_vhdx(pending.path(), size, image.block_size))
        return code;
    return QemuImg::convert_to_vhdx(source, image.format, pending.path(), true);
}

// Checks everything before the tool runs. The power-of-two test clears the lowest set bit: 2 MiB
// leaves 0 and passes, while 3 MiB (0x300000 & 0x2FFFFF) leaves 0x200000 and is refused.
DWORD create_blank(std::uint64_t size, std::uint32_t block_size, std::uint32_t sector_size,
                   PendingFile& pending)
{
    if (size == 0 || size % sector != 0)
        return ERROR_INVALID_PARAMETER;
    // A VHDX block is a power of two from 1 MiB to 256 MiB; 0 lets the tool choose.
    if (block_size != 0 && (block_size < min_vhdx_block || block_size > max_vhdx_block ||
                            (block_size & (block_size - 1)) != 0))
        return ERROR_INVALID_PARAMETER;
    // 0 stands for the default; any other sector size is a valid wish that cannot be met, hence a
    // different code from the checks above.
    if (sector_size != 0 && sector_size != sector)
        return ERROR_NOT_SUPPORTED;
    return QemuImg::create_vhdx(pending.path(), size, block_size);
}

// qemu-img cannot resize a VHDX: the format itself allows growing in place, and where the disk's
// layout does not, a larger copy takes its place.
DWORD grow_vhdx(const fs::path& path, const DiskImage& image, std::uint64_t size)
{
    if (grow_vhdx_in_place(path, size))
        return ERROR_SUCCESS;
    logging::log_debug(category, "{} cannot grow in place; copying it", path.string());

    // The copy is a new file, so the owner and mode of the old one are noted here and put on the
    // copy before it takes over.
    struct stat original
    {
    };
    if (::stat(path.c_str(), &original) != 0)
        return ERROR_FILE_NOT_FOUND;
    PendingFile pending{path};
    if (const auto code = QemuImg::create_vhdx(pending.path(), size, image.block_size))
        return code;
    if (const auto code = QemuImg::convert_to_vhdx(path, ImageFormat::vhdx, pending.path(), true))
        return code;
    // Done before the commit, so that the disk does not appear under its own name with the wrong
    // owner or mode. The mask drops the file type bits that st_mode also carries.
    if (::chmod(pending.path().c_str(), original.st_mode & 07777) != 0 ||
        ::chown(pending.path().c_str(), original.st_uid, original.st_gid) != 0)
        return ERROR_ACCESS_DENIED;
    // Here the commit replaces an existing file; create_disk passes false because its target must
    // be a new name.
    return pending.commit(true);
}

// Makes the disk at least `size` large; a disk of another format cannot grow here.
DWORD grow(const fs::path& path, const DiskImage& image, std::uint64_t size)
{
    // Being large enough already counts as success, so merge_disk can call this without comparing
    // sizes: a 40 GiB parent under a 20 GiB child is left alone.
    if (image.virtual_size >= size)
        return ERROR_SUCCESS;
    if (image.format == ImageFormat::qcow2)
        return QemuImg::resize_qcow2(path, size);
    if (image.format == ImageFormat::vhdx)
        return grow_vhdx(path, image, size);
    return ERROR_NOT_SUPPORTED;
}

// Handles the one reply whose length varies. The size is read as the room available and, when that
// is too small, overwritten with the room needed so that the caller can try again.
DWORD write_parent_location(const OpenDisk& disk, PULONG size, PGET_VIRTUAL_DISK_INFO info,
                            PULONG size_used)
{
    const auto& parent = disk.image().parent;
    if (!parent)
        return ERROR_VHD_INVALID_TYPE;
    // The size must count UTF-16 units, not the bytes of the narrow path. For /d/a.vhdx, 9
    // characters plus the terminator at 2 bytes each after the first 12 bytes make 32.
    const auto text = to_utf16(parent->string());
    const auto needed =
        static_cast<ULONG>(parent_location_offset + (text.size() + 1) * sizeof(WCHAR));
    if (*size < needed)
    {
        *size = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    // With an error code the check does not throw: a parent that cannot be examined is reported as
    // unresolved, and its path is still returned.
    std::error_code error;
    info->ParentLocation.ParentResolved = fs::exists(*parent, error) ? 1 : 0;
    auto* location = reinterpret_cast<char*>(info) + parent_location_offset;
    // The extra unit copies the terminator, which the size above has counted.
    std::memcpy(location, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    if (size_used)
        *size_used = needed;
    return ERROR_SUCCESS;
}

// Checks the request, builds the image in a pending file from a parent, a source or nothing,
// commits it and returns a handle to the result. The output handle stays null on each failure
// after the first check.
DWORD create_disk(DiskHandles& handles, const VIRTUAL_STORAGE_TYPE* storage_type, PCWSTR path,
                  VIRTUAL_DISK_ACCESS_MASK mask, CREATE_VIRTUAL_DISK_FLAG flags,
                  ULONG provider_specific_flags, const CREATE_VIRTUAL_DISK_PARAMETERS* parameters,
                  LPOVERLAPPED overlapped, PHANDLE handle)
{
    // The work is finished before the call returns, so a request for asynchronous completion is
    // refused rather than ignored.
    if (!path || !parameters || !handle || overlapped || provider_specific_flags != 0)
        return ERROR_INVALID_PARAMETER;
    *handle = nullptr;
    // Version 2 parameters go with an access mask of none, as on the host service.
    if (parameters->Version != CREATE_VIRTUAL_DISK_VERSION_2 || mask != VIRTUAL_DISK_ACCESS_NONE ||
        (flags & ~CREATE_VIRTUAL_DISK_FLAG_PREVENT_WRITES_TO_SOURCE_DISK) != 0)
        return ERROR_INVALID_PARAMETER;
    if (storage_type && storage_type->DeviceId != VIRTUAL_STORAGE_TYPE_DEVICE_VHDX)
        return ERROR_NOT_SUPPORTED;

    const auto& v2 = parameters->Version2;
    // A new disk is either a child or a copy. With neither path it is blank, and only then do the
    // block and sector sizes of the request count.
    if (v2.ParentPath && v2.SourcePath)
        return ERROR_INVALID_PARAMETER;
    const auto target = path_of(path);
    std::error_code error;
    // symlink_status does not follow links, so even a link that points nowhere counts as a taken
    // name.
    if (fs::exists(fs::symlink_status(target, error)))
        return ERROR_FILE_EXISTS;
    if (!fs::is_directory(target.parent_path(), error))
        return ERROR_PATH_NOT_FOUND;

    logging::log_debug(category, "creating {}", target.string());
    try
    {
        // Each return before the commit leaves the pending file uncommitted, so a failed tool run
        // does not yield a disk under the target name.
        PendingFile pending{target};
        DWORD code = ERROR_SUCCESS;
        if (v2.ParentPath)
            code = create_child(path_of(v2.ParentPath), v2.MaximumSize, pending);
        else if (v2.SourcePath)
            code = create_copy(path_of(v2.SourcePath), v2.MaximumSize, pending);
        else
            code = create_blank(v2.MaximumSize, v2.BlockSizeInBytes, v2.SectorSizeInBytes, pending);
        if (code == ERROR_SUCCESS)
            code = pending.commit(false);
        if (code != ERROR_SUCCESS)
            return code;
        *handle = handles.add(open_new_disk(target));
        return ERROR_SUCCESS;
    }
    catch (const std::system_error& error)
    {
        logging::log_warning(category, "cannot create {}: {}", target.string(), error.what());
        return error_of(error);
    }
}

// Reads the chain, matches the type asked for, settles how many links may be written, and
// registers the disk only when none of those is in use.
DWORD open_disk(DiskHandles& handles, const VIRTUAL_STORAGE_TYPE* storage_type, PCWSTR path,
                VIRTUAL_DISK_ACCESS_MASK mask, OPEN_VIRTUAL_DISK_FLAG flags,
                const OPEN_VIRTUAL_DISK_PARAMETERS* parameters, PHANDLE handle)
{
    if (!path || !handle)
        return ERROR_INVALID_PARAMETER;
    *handle = nullptr;
    if ((flags & ~OPEN_VIRTUAL_DISK_FLAG_NO_PARENTS) != 0)
        return ERROR_INVALID_PARAMETER;
    // Missing parameters are allowed; the access mask alone then decides about writing.
    if (parameters && parameters->Version != OPEN_VIRTUAL_DISK_VERSION_1 &&
        parameters->Version != OPEN_VIRTUAL_DISK_VERSION_2)
        return ERROR_INVALID_PARAMETER;

    auto disk = std::make_shared<OpenDisk>();
    disk->path = path_of(path);
    // Kept on the disk because merge_disk must refuse a handle whose parents were left out.
    disk->parents_opened = (flags & OPEN_VIRTUAL_DISK_FLAG_NO_PARENTS) == 0;
    if (const auto code = read_chain(disk->path, disk->parents_opened, disk->chain))
        return code;

    const auto device = device_id_of(disk->image().format);
    // No type, or the unknown type, accepts whatever the file turns out to be. A caller asking for
    // VHDX also gets a qcow2 child, as both have the same id.
    if (storage_type && storage_type->DeviceId != VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN &&
        storage_type->DeviceId != device)
        return ERROR_INVALID_PARAMETER;

    // An ISO image is only ever read.
    disk->writable_depth = disk->image().format == ImageFormat::iso
                               ? 0
                               : std::min(writable_depth(mask, parameters), disk->chain.size());
    // A disk that a running compute system writes, or reads as a parent, must not change under
    // it: the host service refuses such an open, and so does this one.
    for (std::size_t i = 0; i < disk->writable_depth; ++i)
    {
        // Only links that may be written are probed, so a read-only open of a running machine's
        // disk still succeeds. The depth was capped at the chain length, which keeps the index in
        // range: an RWDepth of 5 on a chain of two probes two files.
        if (image_in_use(disk->chain[i].path))
        {
            logging::log_debug(category, "{} is in use", disk->chain[i].path.string());
            return ERROR_SHARING_VIOLATION;
        }
    }
    *handle = handles.add(std::move(disk));
    return ERROR_SUCCESS;
}

// Grows the disk of a handle to the new size; a smaller size is refused and an equal one changes
// nothing.
DWORD resize_disk(OpenDisk& disk, RESIZE_VIRTUAL_DISK_FLAG flags,
                  const RESIZE_VIRTUAL_DISK_PARAMETERS* parameters, LPOVERLAPPED overlapped)
{
    if (!parameters || parameters->Version != RESIZE_VIRTUAL_DISK_VERSION_1 ||
        flags != RESIZE_VIRTUAL_DISK_FLAG_NONE || overlapped)
        return ERROR_INVALID_PARAMETER;
    if (disk.writable_depth == 0)
        return ERROR_ACCESS_DENIED;
    // The size must be current before it is compared: if another handle has grown the disk from 10
    // to 20 GiB, a request for 15 GiB would look like growth against the old value.
    if (const auto code = refresh(disk))
        return code;

    const auto size = parameters->Version1.NewSize;
    const auto current = disk.image().virtual_size;
    // Shrinking would cut off what the guest wrote at the end of its disk.
    if (size % sector != 0 || size < current)
        return ERROR_INVALID_PARAMETER;
    if (size == current)
        return ERROR_SUCCESS;

    DWORD code = ERROR_NOT_SUPPORTED;
    try
    {
        code = grow(disk.path, disk.image(), size);
    }
    catch (const std::system_error& error)
    {
        logging::log_warning(category, "cannot resize {}: {}", disk.path.string(), error.what());
        code = error_of(error);
    }
    // Read again after growing, so that the handle holds the new size.
    return code == ERROR_SUCCESS ? refresh(disk) : code;
}

// Writes the child's data into its direct parent, enlarging the parent first if needed. Nothing
// here removes the child or closes its handle.
DWORD merge_disk(OpenDisk& disk, MERGE_VIRTUAL_DISK_FLAG flags,
                 const MERGE_VIRTUAL_DISK_PARAMETERS* parameters, LPOVERLAPPED overlapped)
{
    if (!parameters || parameters->Version != MERGE_VIRTUAL_DISK_VERSION_1 ||
        flags != MERGE_VIRTUAL_DISK_FLAG_NONE || overlapped)
        return ERROR_INVALID_PARAMETER;
    // Only the step from a disk to its direct parent is offered; a longer chain has to be merged
    // one disk at a time.
    if (parameters->Version1.MergeDepth != 1)
        return ERROR_NOT_SUPPORTED;
    if (const auto code = refresh(disk))
        return code;
    // A disk without a parent is the wrong type for a merge, while a parent that this handle did
    // not open for writing is a matter of access, answered below.
    if (!disk.image().parent)
        return ERROR_VHD_INVALID_TYPE;
    // The merge writes the parent: the handle must have opened it for writing.
    if (!disk.parents_opened || disk.writable_depth < 2 || disk.chain.size() < 2)
        return ERROR_ACCESS_DENIED;
    // A child that grew beyond its parent takes the parent along, so that nothing the guest wrote
    // at its end is lost.
    const auto& parent = disk.chain[1];
    // Starts as the image from the open and is replaced by a fresh probe, because grow decides by
    // the parent's current size.
    auto parent_image = parent.image;
    try
    {
        parent_image = probe_disk_image(parent.path);
    }
    catch (const std::system_error& error)
    {
        return error_of(error);
    }
    // Must come before the commit: a child of 40 GiB on a parent of 20 GiB needs the parent at 40
    // GiB first. A smaller VHD parent ends the merge here with ERROR_NOT_SUPPORTED.
    if (const auto code = grow(parent.path, parent_image, disk.image().virtual_size))
        return code;
    return QemuImg::commit(disk.path);
}

// Each kind of information fills its own part of the buffer after the version field.
template <typename Fill>
DWORD reply(ULONG needed, PULONG size, PULONG size_used, Fill&& fill)
{
    // Follows the same size rule as write_parent_location. When the buffer is too small, fill is
    // not run, so the info structure stays untouched.
    if (*size < needed)
    {
        *size = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    fill();
    if (size_used)
        *size_used = needed;
    return ERROR_SUCCESS;
}

DWORD disk_information(OpenDisk& disk, PULONG size, PGET_VIRTUAL_DISK_INFO info, PULONG size_used)
{
    if (!size || !info)
        return ERROR_INVALID_PARAMETER;
    // Makes growth or a new parent set through another handle visible in the answer.
    if (const auto code = refresh(disk))
        return code;

    const auto& image = disk.image();
    // Version is input: the caller sets it to choose the kind of reply.
    switch (info->Version)
    {
    // The size needed runs from the start of the structure to the end of this one member, so a
    // buffer shorter than the whole structure can be enough.
    case GET_VIRTUAL_DISK_INFO_SIZE:
        return reply(offsetof(GET_VIRTUAL_DISK_INFO, Size) + sizeof(info->Size), size, size_used,
                     [&]
                     {
                         info->Size.VirtualSize = image.virtual_size;
                         info->Size.PhysicalSize = image.file_size;
                         info->Size.BlockSize = image.block_size;
                         info->Size.SectorSize = image.sector_size;
                     });
    case GET_VIRTUAL_DISK_INFO_VIRTUAL_STORAGE_TYPE:
        return reply(offsetof(GET_VIRTUAL_DISK_INFO, VirtualStorageType) +
                         sizeof(info->VirtualStorageType),
                     size, size_used,
                     [&]
                     {
                         info->VirtualStorageType.DeviceId = device_id_of(image.format);
                         info->VirtualStorageType.VendorId = VIRTUAL_STORAGE_TYPE_VENDOR_UNKNOWN;
                     });
    case GET_VIRTUAL_DISK_INFO_PARENT_LOCATION:
        return write_parent_location(disk, size, info, size_used);
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

// Points an existing child at another parent. The new chain is read and checked in full before the
// rebase touches the disk.
DWORD set_parent(OpenDisk& disk, const SET_VIRTUAL_DISK_INFO* info)
{
    if (!info || info->Version != SET_VIRTUAL_DISK_INFO_PARENT_PATH_WITH_DEPTH ||
        !info->ParentPathWithDepthInfo.ParentFilePath)
        return ERROR_INVALID_PARAMETER;
    if (info->ParentPathWithDepthInfo.ChildDepth != 1)
        return ERROR_NOT_SUPPORTED;
    if (disk.writable_depth == 0)
        return ERROR_ACCESS_DENIED;
    if (const auto code = refresh(disk))
        return code;
    // Only a qcow2 disk that already has a parent can be given another; this call does not turn a
    // standalone disk into a child.
    if (disk.image().format != ImageFormat::qcow2 || !disk.image().parent)
        return ERROR_VHD_INVALID_TYPE;

    const auto parent = path_of(info->ParentPathWithDepthInfo.ParentFilePath);
    std::vector<ChainLink> chain;
    if (const auto code = read_chain(parent, true, chain))
        return code;
    if (const auto code = usable_in_chain(parent, chain.front().image))
        return code;
    // The new parent must not be the disk itself or stand on it.
    const auto self = fs::weakly_canonical(disk.path);
    for (const auto& link : chain)
        if (fs::weakly_canonical(link.path) == self)
            return ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED;

    // The parent's format is passed along as probed, not left for the tool to find out.
    if (const auto code = QemuImg::rebase(disk.path, parent, chain.front().image.format))
        return code;
    return refresh(disk);
}

// A call on an open disk; a handle that is not open is ERROR_INVALID_HANDLE.
template <typename Call>
DWORD on_disk(const DiskHandles& handles, HANDLE handle, Call&& call) noexcept
{
    // The function is noexcept, so an escaping exception would end the process. The lookup and the
    // call therefore both run inside answer_or, which is given the general failure code.
    return answer_or<DWORD>(ERROR_GEN_FAILURE, category,
                            [&]() -> DWORD
                            {
                                const auto disk = handles.find(handle);
                                return disk ? call(*disk) : ERROR_INVALID_HANDLE;
                            });
}
} // namespace

// The table sits behind a pointer, so the const methods below can still add and remove handles.
LinuxVirtDiskAPI::LinuxVirtDiskAPI(const Singleton<VirtDiskAPI>::Pass& pass)
    : VirtDiskAPI{pass}, handles{std::make_unique<DiskHandles>()}
{
}

// Defined here because destroying the unique_ptr needs the full DiskHandles type, which this file
// includes.
LinuxVirtDiskAPI::~LinuxVirtDiskAPI() = default;

// The security descriptor has no name because it is not used. There is no handle to look up yet,
// so this call and OpenVirtualDisk use answer_or directly instead of on_disk.
DWORD LinuxVirtDiskAPI::CreateVirtualDisk(PVIRTUAL_STORAGE_TYPE virtual_storage_type, PCWSTR path,
                                          VIRTUAL_DISK_ACCESS_MASK virtual_disk_access_mask,
                                          PSECURITY_DESCRIPTOR, CREATE_VIRTUAL_DISK_FLAG flags,
                                          ULONG provider_specific_flags,
                                          PCREATE_VIRTUAL_DISK_PARAMETERS parameters,
                                          LPOVERLAPPED overlapped, PHANDLE handle) const
{
    const auto call = [&]
    {
        return create_disk(*handles, virtual_storage_type, path, virtual_disk_access_mask, flags,
                           provider_specific_flags, parameters, overlapped, handle);
    };
    return answer_or<DWORD>(ERROR_GEN_FAILURE, category, call);
}

DWORD LinuxVirtDiskAPI::OpenVirtualDisk(PVIRTUAL_STORAGE_TYPE virtual_storage_type, PCWSTR path,
                                        VIRTUAL_DISK_ACCESS_MASK virtual_disk_access_mask,
                                        OPEN_VIRTUAL_DISK_FLAG flags,
                                        POPEN_VIRTUAL_DISK_PARAMETERS parameters,
                                        PHANDLE handle) const
{
    const auto call = [&]
    {
        return open_disk(*handles, virtual_storage_type, path, virtual_disk_access_mask, flags,
                         parameters, handle);
    };
    return answer_or<DWORD>(ERROR_GEN_FAILURE, category, call);
}

DWORD LinuxVirtDiskAPI::ResizeVirtualDisk(HANDLE virtual_disk, RESIZE_VIRTUAL_DISK_FLAG flags,
                                          PRESIZE_VIRTUAL_DISK_PARAMETERS parameters,
                                          LPOVERLAPPED overlapped) const
{
    const auto call = [&](OpenDisk& disk)
    { return resize_disk(disk, flags, parameters, overlapped); };
    return on_disk(*handles, virtual_disk, call);
}

DWORD LinuxVirtDiskAPI::MergeVirtualDisk(HANDLE virtual_disk, MERGE_VIRTUAL_DISK_FLAG flags,
                                         PMERGE_VIRTUAL_DISK_PARAMETERS parameters,
                                         LPOVERLAPPED overlapped) const
{
    const auto call = [&](OpenDisk& disk)
    { return merge_disk(disk, flags, parameters, overlapped); };
    return on_disk(*handles, virtual_disk, call);
}

DWORD LinuxVirtDiskAPI::GetVirtualDiskInformation(HANDLE virtual_disk,
                                                  PULONG virtual_disk_info_size,
                                                  PGET_VIRTUAL_DISK_INFO virtual_disk_info,
                                                  PULONG size_used) const
{
    const auto call = [&](OpenDisk& disk)
    { return disk_information(disk, virtual_disk_info_size, virtual_disk_info, size_used); };
    return on_disk(*handles, virtual_disk, call);
}

DWORD LinuxVirtDiskAPI::SetVirtualDiskInformation(HANDLE virtual_disk,
                                                  PSET_VIRTUAL_DISK_INFO virtual_disk_info) const
{
    const auto call = [&](OpenDisk& disk) { return set_parent(disk, virtual_disk_info); };
    return on_disk(*handles, virtual_disk, call);
}

// Answers with a BOOL rather than an error code, so a failed removal shows only as 0.
BOOL LinuxVirtDiskAPI::CloseHandle(HANDLE object) const
{
    return handles->remove(object) ? 1 : 0;
}
} // namespace kestrovia::hyperv::virtdisk
