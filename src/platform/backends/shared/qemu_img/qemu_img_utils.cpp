#include <kestrovia/platform/backends/shared/qemu_img_utils.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/process/process_factory.h>
#include <kestrovia/utils/json_utils.h>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace kestrovia::backend
{
namespace
{
constexpr int default_timeout = 30000;
} // namespace

std::unique_ptr<Process> run_qemu_img(std::unique_ptr<QemuImgProcessSpec> spec,
                                      const std::string& error_prefix, std::optional<int> timeout)
{
    auto process = ProcessFactory::instance().create_process(std::move(spec));
    const auto state = process->execute(timeout.value_or(default_timeout));
    if (state.completed_successfully())
        return process;

    throw QemuImgException{fmt::format("{}: qemu-img failed ({}) with output:\n{}", error_prefix,
                                       state.failure_message().toStdString(),
                                       process->read_all_standard_error().toStdString())};
}

std::string read_image_info_field(const std::filesystem::path& image, const std::string& key)
{
    const auto image_text = platform::Platform::instance().path_to_qstring(image);
    auto process = run_qemu_img(std::make_unique<QemuImgProcessSpec>(
                                    QStringList{"info", "--output=json", image_text}, image),
                                "Cannot read image info");

    const auto output = process->read_all_standard_output().toStdString();
    const auto info = boost::json::parse(output);
    const auto* member = detail::if_contains(info, key);
    return member ? json_to_text(*member) : std::string{};
}
} // namespace kestrovia::backend
