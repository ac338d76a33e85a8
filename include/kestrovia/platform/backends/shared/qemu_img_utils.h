// The runs of qemu-img that backends share, each checked: any failure becomes a QemuImgException
// that carries the tool's error output.
#pragma once

#include <kestrovia/process/process.h>
#include <kestrovia/process/qemuimg_process_spec.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kestrovia::backend
{
class QemuImgException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The finished process, for its output. A run that fails to start, does not end within the time
// limit (30 s when none is given) or ends with a non-zero exit code throws "<error prefix>:
// qemu-img failed (<reason>) with output:\n<standard error>".
std::unique_ptr<Process> run_qemu_img(std::unique_ptr<QemuImgProcessSpec> spec,
                                      const std::string& error_prefix,
                                      std::optional<int> timeout = std::nullopt);

// The member `key` of `qemu-img info --output=json` of the image, as text (a string as it is,
// another value as compact JSON); empty when there is no such member. Output that is not a JSON
// object fails as the JSON library does.
std::string read_image_info_field(const std::filesystem::path& image, const std::string& key);
} // namespace kestrovia::backend
