#include <kestrovia/logging/log.h>
#include <kestrovia/utils/corrupt_file.h>
#include <kestrovia/utils/file_ops.h>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace kestrovia::utils
{
fs::path corrupt_file_path(const fs::path& file)
{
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

std::optional<std::string> irregular_entry_kind(const fs::file_status& status)
{
    switch (status.type())
    {
    case fs::file_type::none:
    case fs::file_type::not_found:
    case fs::file_type::regular:
        return std::nullopt;
    case fs::file_type::directory:
        return "a folder";
    case fs::file_type::symlink:
        return "a symbolic link";
    case fs::file_type::fifo:
        return "a pipe";
    case fs::file_type::socket:
        return "a socket";
    case fs::file_type::block:
    case fs::file_type::character:
        return "a device";
    default:
        return "not a regular file";
    }
}

bool move_aside_unless_regular_file(const fs::path& file, const std::string& category)
{
    std::error_code error;
    const auto status = FileOps::instance().symlink_status(file, error);
    if (error && status.type() != fs::file_type::not_found)
        return false; // the reader reports what keeps it from looking
    const auto kind = irregular_entry_kind(status);
    if (!kind)
        return false;
    // A rename moves the entry itself: a link is never followed, a folder goes whole.
    const auto aside = move_corrupt_file_aside(file);
    logging::log_error(category, "Refusing to use {}: it is {}, not a file; kept it as {}",
                       file.string(), *kind, aside.string());
    return true;
}
} // namespace kestrovia::utils
