#include <kestrovia/platform/backends/shared/qemu_img/image_format_probe.h>
#include <kestrovia/platform/backends/shared/qemu_img/qemu_img_utils.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/process/process_factory.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/json_utils.h>
#include <kestrovia/utils/memory_size.h>

#include <QString>
#include <QStringList>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <sstream>

namespace fs = std::filesystem;

namespace kestrovia::backend
{
namespace
{
constexpr int default_timeout = 30000;
constexpr int resize_timeout = 300000;
// A check reads every table of the image, which for a large one takes a while.
constexpr int check_timeout = 300000;
// Converting a disk of many gigabytes takes minutes; a short limit would fail real images.
constexpr int convert_timeout = 3600000;

QString path_text(const fs::path& path)
{
    return platform::Platform::instance().path_to_qstring(path);
}

// The image's format from its header, after refusing an image that depends on other files; a
// failure to read the image is reported under the operation's prefix.
std::string checked_format(const fs::path& image, const std::string& error_prefix)
{
    try
    {
        check_self_contained_image(image);
        return probe_image_format(image);
    }
    catch (const std::exception& e)
    {
        throw QemuImgException{fmt::format("{}: {}", error_prefix, e.what())};
    }
}

// What the tool reported about other files the image needs. Belt and braces beside the header
// check: it also covers the formats whose headers are not read here.
void refuse_reported_dependencies(const boost::json::object& info, const fs::path& image,
                                  const std::string& error_prefix)
{
    const auto* data = info.if_contains("format-specific");
    if (data && data->is_object())
        data = data->as_object().if_contains("data");
    const bool has_data_file = data && data->is_object() && data->as_object().contains("data-file");
    if (!info.contains("backing-filename") && !has_data_file)
        return;
    throw QemuImgException{fmt::format("{}: the image {} depends on other files, which is refused",
                                       error_prefix, image.string())};
}

// The "driver=...,file.filename=..." description for commands that take no format option; a
// comma inside a value is written twice.
QString image_options(const std::string& format, const fs::path& image)
{
    auto file_name = path_text(image);
    file_name.replace(',', QStringLiteral(",,"));
    return QStringLiteral("driver=%1,file.filename=%2")
        .arg(QString::fromStdString(format), file_name);
}

std::string info_text(const fs::path& image)
{
    constexpr auto prefix = "Cannot read image info";
    const auto format = checked_format(image, prefix);
    const auto process = run_qemu_img(std::make_unique<QemuImgProcessSpec>(
                                          QStringList{"info", "-f", QString::fromStdString(format),
                                                      "--output=json", path_text(image)},
                                          image),
                                      prefix);
    return process->read_all_standard_output().toStdString();
}
} // namespace

std::unique_ptr<Process> run_qemu_img(std::unique_ptr<QemuImgProcessSpec> spec,
                                      const std::string& error_prefix, std::optional<int> timeout)
{
    auto process = ProcessFactory::instance().create_process(std::move(spec));
    const auto state = process->execute(timeout.value_or(default_timeout));
    if (!state.error && state.exit_code && *state.exit_code == 0)
        return process;

    throw QemuImgException{fmt::format("{}: qemu-img failed ({}) with output:\n{}", error_prefix,
                                       state.failure_message().toStdString(),
                                       process->read_all_standard_error().toStdString())};
}

std::string read_image_info_field(const fs::path& image, const std::string& key)
{
    const auto json = boost::json::parse(info_text(image));
    const auto& info = json.as_object();
    refuse_reported_dependencies(info, image, "Cannot read image info");
    if (const auto* member = info.if_contains(key))
        return json_to_text(*member);
    return {};
}

fs::path convert_image_format(const fs::path& image, const std::string& format)
{
    auto converted = image;
    converted.replace_extension(format.starts_with('.') ? format : "." + format);

    const auto current = read_image_info_field(image, "format");
    if (current == format)
        return image;

    constexpr auto prefix = "Failed to convert image format";
    auto partial = converted;
    partial += ".converting";
    const auto& file_ops = FileOps::instance();
    try
    {
        run_qemu_img(
            std::make_unique<QemuImgProcessSpec>(
                QStringList{"convert", "-p", "-f", QString::fromStdString(current), "-O",
                            QString::fromStdString(format), path_text(image), path_text(partial)},
                image, partial),
            prefix, convert_timeout);
        file_ops.rename(partial, converted);
    }
    catch (...)
    {
        std::error_code ignored;
        file_ops.remove(partial, ignored);
        throw;
    }
    return converted;
}

void check_image_integrity(const fs::path& image)
{
    constexpr auto prefix = "Cannot check the image";
    const auto format = checked_format(image, prefix);
    // A raw image has no structure that could tell a whole file from a part of one.
    if (format == "raw")
        return;

    auto process = ProcessFactory::instance().create_process(std::make_unique<QemuImgProcessSpec>(
        QStringList{"check", "-q", "-f", QString::fromStdString(format), path_text(image)}, image));
    const auto state = process->execute(check_timeout);
    // 0: no errors; 3: only leaked clusters, which waste room but lose nothing; 63: the format
    // offers no check. 2 is corruption, which is also what a cut-off image shows: its tables
    // point past the end of the file.
    constexpr int leaks_only = 3, corrupt = 2, no_checks = 63;
    if (!state.error && state.exit_code &&
        (*state.exit_code == 0 || *state.exit_code == leaks_only || *state.exit_code == no_checks))
        return;
    if (!state.error && state.exit_code == corrupt)
        throw QemuImgException{fmt::format(
            "The image {} is damaged or incomplete: qemu-img check found errors", image.string())};
    throw QemuImgException{fmt::format("{} {}: qemu-img failed ({}) with output:\n{}", prefix,
                                       image.string(), state.failure_message().toStdString(),
                                       process->read_all_standard_error().toStdString())};
}

void resize_instance_image(const MemorySize& size, const fs::path& image)
{
    const auto format = read_image_info_field(image, "format");
    run_qemu_img(std::make_unique<QemuImgProcessSpec>(
                     QStringList{"resize", "-f", QString::fromStdString(format), path_text(image),
                                 QString::number(size.in_bytes())},
                     fs::path{}, image),
                 "Cannot resize instance image", resize_timeout);
}

void amend_to_qcow2_v3(const fs::path& image)
{
    constexpr auto prefix = "Failed to amend image to QCOW2 v3";
    const auto format = checked_format(image, prefix);
    run_qemu_img(std::make_unique<QemuImgProcessSpec>(
                     QStringList{"amend", "-f", QString::fromStdString(format), "-o", "compat=1.1",
                                 path_text(image)},
                     image),
                 prefix);
}

std::string list_image_snapshots(const fs::path& image)
{
    constexpr auto prefix = "Cannot list snapshots from the image";
    const auto format = checked_format(image, prefix);
    const auto process = run_qemu_img(
        std::make_unique<QemuImgProcessSpec>(
            QStringList{"snapshot", "--image-opts", "-l", image_options(format, image)}, image),
        prefix);
    return process->read_all_standard_output().toStdString();
}

void delete_snapshot_from_image(const fs::path& image, const std::string& tag)
{
    constexpr auto prefix = "Cannot delete snapshot from the image";
    const auto format = checked_format(image, prefix);
    run_qemu_img(std::make_unique<QemuImgProcessSpec>(QStringList{"snapshot", "--image-opts", "-d",
                                                                  QString::fromStdString(tag),
                                                                  image_options(format, image)},
                                                      image),
                 prefix);
}

bool image_has_snapshot(const fs::path& image, const std::string& tag)
{
    // Rows read "ID TAG VM-SIZE DATE VM-CLOCK ICOUNT": the tag is the second column. Matching
    // the tag anywhere in the text would also find it inside another tag or in the ID column.
    std::istringstream listing{list_image_snapshots(image)};
    std::string line;
    bool in_rows = false;
    while (std::getline(listing, line))
    {
        std::istringstream row{line};
        std::string id, row_tag;
        row >> id >> row_tag;
        if (!in_rows)
        {
            in_rows = id == "ID" && row_tag == "TAG";
            continue;
        }
        if (row_tag == tag)
            return true;
    }
    return false;
}
} // namespace kestrovia::backend
