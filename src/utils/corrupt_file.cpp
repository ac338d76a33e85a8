#include <kestrovia/logging/log.h>
#include <kestrovia/utils/corrupt_file.h>
#include <kestrovia/utils/file_ops.h>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace kestrovia::utils
{
fs::path corrupt_file_path(const fs::path& file)
{
    const auto& file_ops = FileOps::instance();
    auto candidate = fs::path{file.string() + ".corrupt"};
    std::error_code error;
    for (int number = 1; fs::symlink_status(candidate, error).type() != fs::file_type::not_found;
         ++number)
        candidate = fs::path{fmt::format("{}.corrupt.{}", file.string(), number)};
    return candidate;
}

fs::path move_corrupt_file_aside(const fs::path& file)
{
    const auto aside = corrupt_file_path(file);
    FileOps::instance().rename(file, aside);
    return aside;
}

fs::path copy_corrupt_file_aside(const fs::path& file)
{
    const auto aside = corrupt_file_path(file);
    FileOps::instance().copy(file, aside, fs::copy_options::none);
    return aside;
}
bool move_link_aside(const fs::path& file, const std::string& category)
{
    std::error_code error;
    const auto status = FileOps::instance().symlink_status(file, error);
    if (error || !fs::is_symlink(status))
        return false;
    const auto aside = move_corrupt_file_aside(file);
    logging::log_error(category, "Refusing to use {}: it is a symbolic link; kept it as {}",
                       file.string(), aside.string());
    return true;
}
} // namespace kestrovia::utils
