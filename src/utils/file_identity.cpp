#include <kestrovia/utils/file_identity.h>

#include <fmt/format.h>

#include <sys/stat.h>

namespace kestrovia::utils
{
std::optional<std::string> file_identity(const std::filesystem::path& path)
{
    struct stat status
    {
    };
    if (path.empty() || ::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return fmt::format("{}:{}", status.st_dev, status.st_ino);
}
} // namespace kestrovia::utils
