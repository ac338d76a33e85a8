#include "qemu_img.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/linux/compute/host_tool.h>
#include <kestrovia/platform/linux/compute/service_codes.h>
#include <kestrovia/process/qemuimg_process_spec.h>
#include <kestrovia/utils/file_ops.h>

#include <chrono>

namespace kestrovia::hyperv::virtdisk
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto category = "virtdisk";
// Copies and merges move whole disks; metadata changes take a moment.
constexpr auto data_timeout = std::chrono::milliseconds{std::chrono::hours{2}};
constexpr auto metadata_timeout = std::chrono::milliseconds{2min};

QString text(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

QString format(ImageFormat format)
{
    const auto name = qemu_format_name(format);
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// The Win32 code that says best what qemu-img reported about the images of `written`'s folder.
DWORD error_of(const HostToolResult& result, const fs::path& written)
{
    const auto& errors = result.errors;
    // The words of a full disk come first: they may follow "Block job failed", which holds
    // "lock" too.
    if (errors.find("No space left") != std::string::npos)
        return ERROR_DISK_FULL;
    if (errors.find("Failed to get") != std::string::npos &&
        errors.find(" lock") != std::string::npos)
        return ERROR_SHARING_VIOLATION;
    if (errors.find("Permission denied") != std::string::npos)
        return ERROR_ACCESS_DENIED;
    if (errors.find("No such file") != std::string::npos)
        return ERROR_FILE_NOT_FOUND;
    // Some of its write paths crash or fail without words when the disk fills up under them.
    if (!written.empty() && file_system_is_full(written))
        return ERROR_DISK_FULL;
    return ERROR_GEN_FAILURE;
}

DWORD run(const QStringList& args, std::chrono::milliseconds timeout, const fs::path& source = {},
          const fs::path& target = {})
{
    const auto result =
        run_host_tool(std::make_unique<QemuImgProcessSpec>(args, source, target), timeout);
    if (result.succeeded())
        return ERROR_SUCCESS;
    // A commit names only the child; the parent it writes lies in the same folder.
    const auto code = result.started && !result.timed_out
                          ? error_of(result, target.empty() ? source : target)
                          : ERROR_GEN_FAILURE;
    logging::log_warning(category, "qemu-img {} failed ({}): {}", args.join(' ').toStdString(),
                         code, result.failure());
    return code;
}
} // namespace

DWORD QemuImg::create_vhdx(const fs::path& target, std::uint64_t size, std::uint32_t block_size)
{
    return run({"create", "-q", "-f", "vhdx", "-o",
                QStringLiteral("subformat=dynamic,block_size=%1").arg(block_size), text(target),
                QString::number(size)},
               metadata_timeout, {}, target);
}

DWORD QemuImg::create_child(const fs::path& target, const fs::path& parent,
                            ImageFormat parent_format, std::uint64_t size)
{
    QStringList args{"create",    "-q",         "-f", "qcow2",
                     "-b",        text(parent), "-F", format(parent_format),
                     text(target)};
    if (size != 0)
        args << QString::number(size);
    return run(args, metadata_timeout, parent, target);
}

DWORD QemuImg::convert_to_vhdx(const fs::path& source, ImageFormat source_format,
                               const fs::path& target, bool into_existing)
{
    QStringList args{"convert", "-q", "-f", format(source_format), "-O", "vhdx"};
    if (into_existing)
        args << "-n";
    else
        args << "-o"
             << "subformat=dynamic";
    args << text(source) << text(target);
    return run(args, data_timeout, source, target);
}

DWORD QemuImg::resize_qcow2(const fs::path& path, std::uint64_t size)
{
    return run({"resize", "-q", "-f", "qcow2", text(path), QString::number(size)}, metadata_timeout,
               {}, path);
}

DWORD QemuImg::commit(const fs::path& child)
{
    return run({"commit", "-q", "-f", "qcow2", "-d", text(child)}, data_timeout, child);
}

DWORD QemuImg::rebase(const fs::path& child, const fs::path& parent, ImageFormat parent_format)
{
    return run({"rebase", "-q", "-u", "-f", "qcow2", "-b", text(parent), "-F",
                format(parent_format), text(child)},
               metadata_timeout, parent, child);
}
} // namespace kestrovia::hyperv::virtdisk
