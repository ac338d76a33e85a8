// The shared layer over the disk-image tool: one checked runner and one function per task. The
// tool is always told the image's format (read from the header by probe_image_format), and an
// image that refers to other files is refused before the tool runs: `-f`, or `--image-opts
// driver=` for internal snapshots. A conversion writes "<target>.converting" and renames it over
// the target once complete.
#pragma once

#include <kestrovia/process/process.h>
#include <kestrovia/process/qemuimg_process_spec.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrovia
{
class MemorySize;

namespace backend
{
class QemuImgException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Runs the spec to its end within `timeout` ms (30 s when absent) and returns the finished
// process for its output. Throws QemuImgException "<prefix>: qemu-img failed (<why>) with
// output:\n<standard error>" when it fails to start, times out or exits with a non-zero code.
std::unique_ptr<Process> run_qemu_img(std::unique_ptr<QemuImgProcessSpec> spec,
                                      const std::string& error_prefix,
                                      std::optional<int> timeout = std::nullopt);

// The member `key` of the tool's JSON description of the image, as text (a string's content,
// another value's compact JSON); empty when there is no such member.
std::string read_image_info_field(const std::filesystem::path& image, const std::string& key);

// The image in `format` beside it ("disk.img" to "qcow2" gives "disk.qcow2"), or the image's own
// path when it is in that format already. The copy is written under a temporary name and renamed
// when complete, so a failure leaves no partial image.
std::filesystem::path convert_image_format(const std::filesystem::path& image,
                                           const std::string& format);

// Throws QemuImgException when the tool finds the image damaged, which is also how an image cut
// short shows (its tables point past its end), or cannot check it. Leaked clusters pass, and so
// does a format without checks; a raw image is not looked at.
void check_image_integrity(const std::filesystem::path& image);

void resize_instance_image(const MemorySize& size, const std::filesystem::path& image);
void amend_to_qcow2_v3(const std::filesystem::path& image);
// The tool's listing of the image's internal snapshots.
std::string list_image_snapshots(const std::filesystem::path& image);
void delete_snapshot_from_image(const std::filesystem::path& image, const std::string& tag);
// Whether a row of the listing has exactly this tag in its tag column.
bool image_has_snapshot(const std::filesystem::path& image, const std::string& tag);
} // namespace backend
} // namespace kestrovia
