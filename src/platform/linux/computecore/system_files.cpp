#include "system_files.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/linux/compute/compute_root.h>
#include <kestrovia/platform/linux/compute/file_lock.h>
#include <kestrovia/platform/linux/compute/service_failure.h>
#include <kestrovia/utils/corrupt_file.h>
#include <kestrovia/utils/file_ops.h>

#include <QCryptographicHash>
#include <boost/json.hpp>

#include <algorithm>
#include <sys/stat.h>

namespace kestrovia::hyperv::hcs
{
namespace
{
namespace fs = std::filesystem;
namespace json = boost::json;

fs::path folder_under_root(const char* name, mode_t mode)
{
    const auto folder = compute_root() / name;
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST)
        throw fs::filesystem_error{"cannot create", folder,
                                   std::error_code{errno, std::generic_category()}};
    return folder;
}

bool lies_in(const fs::path& path, const fs::path& granted)
{
    auto p = path.begin();
    for (auto g = granted.begin(); g != granted.end(); ++g, ++p)
    {
        if (g->empty()) // a trailing separator
            break;
        if (p == path.end() || *p != *g)
            return false;
    }
    return true;
}

std::vector<fs::path> read_grants(const fs::path& file)
{
    std::vector<fs::path> paths;
    const auto text = FileOps::instance().try_read_file(file);
    if (!text || text->empty())
        return paths;
    try
    {
        const auto document = json::parse(*text);
        for (const auto& path : document.as_object().at("paths").as_array())
            paths.emplace_back(std::string{path.as_string()});
    }
    catch (const std::exception& e)
    {
        std::error_code error;
        const auto aside = utils::corrupt_file_path(file);
        fs::rename(file, aside, error);
        logging::log_error("computecore", "{} cannot be read ({}); it is kept as {}", file.string(),
                           e.what(), aside.string());
    }
    return paths;
}

void write_grants(const fs::path& file, std::string_view id, const std::vector<fs::path>& paths)
{
    json::array list;
    for (const auto& path : paths)
        list.emplace_back(path.string());
    const auto text = json::serialize(json::object{{"id", id}, {"paths", std::move(list)}});
    FileOps::instance().write_transactionally(
        file, QByteArrayView{text.data(), static_cast<qsizetype>(text.size())});
}
} // namespace

std::string system_key(std::string_view id)
{
    const auto digest = QCryptographicHash::hash(
        QByteArrayView{id.data(), static_cast<qsizetype>(id.size())}, QCryptographicHash::Sha256);
    return digest.toHex().left(16).toStdString();
}

SystemFiles::SystemFiles(std::string_view id)
    : directory{compute_root() / "systems" / system_key(id)}
{
}

fs::path SystemFiles::nbd_socket(std::size_t disk) const
{
    return directory / ("disk" + std::to_string(disk) + ".sock");
}

fs::path SystemFiles::nbd_pid(std::size_t disk) const
{
    return directory / ("disk" + std::to_string(disk) + ".pid");
}

void SystemFiles::create() const
{
    folder_under_root("systems", 0700);
    // The folder holds the emulator's control socket and the guest's firmware variables.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error{"cannot create", directory,
                                   std::error_code{errno, std::generic_category()}};
    // One that stands there already is used only if it is a folder itself: the emulator would
    // write its files wherever a link in its place points.
    struct stat status
    {
    };
    if (::lstat(directory.c_str(), &status) != 0)
        throw fs::filesystem_error{"cannot create", directory,
                                   std::error_code{errno, std::generic_category()}};
    if (!S_ISDIR(status.st_mode))
    {
        logging::log_error("computecore", "Refusing to use {}: it is not a folder{}",
                           directory.string(),
                           S_ISLNK(status.st_mode) ? " but a symbolic link" : "");
        throw fs::filesystem_error{"cannot create", directory,
                                   std::make_error_code(std::errc::not_a_directory)};
    }
}

void SystemFiles::remove() const
{
    std::error_code error;
    const auto status = fs::symlink_status(directory, error);
    if (!fs::exists(status))
        return;
    // A link in the folder's place goes by itself: what it points to is not the system's.
    if (!fs::is_directory(status))
    {
        fs::remove(directory, error);
        return;
    }
    const auto logs = folder_under_root("logs", 0700);
    const auto key = directory.filename().string();
    for (const auto& log : {serial_log(), qemu_log()})
        if (fs::exists(log, error))
            fs::rename(log, logs / (key + "." + log.filename().string()), error);
    fs::remove_all(directory, error);
    if (error)
        logging::log_warning("computecore", "cannot remove {}: {}", directory.string(),
                             error.message());
}

VmGrants::VmGrants(std::string_view id)
    : id{id}, file{folder_under_root("grants", 0700) / (system_key(id) + ".json")}
{
}

void VmGrants::grant(const fs::path& path) const
{
    std::error_code error;
    if (!fs::exists(path, error))
        throw ServiceFailure{hresult_from_win32(ERROR_FILE_NOT_FOUND), "{} does not exist",
                             path.string()};
    const auto normal = fs::absolute(path).lexically_normal();
    const FileLock lock{file.string() + ".flock"};
    auto paths = read_grants(file);
    if (std::find(paths.begin(), paths.end(), normal) != paths.end())
        return;
    paths.push_back(normal);
    write_grants(file, id, paths);
}

void VmGrants::revoke(const fs::path& path) const
{
    const auto normal = fs::absolute(path).lexically_normal();
    const FileLock lock{file.string() + ".flock"};
    auto paths = read_grants(file);
    if (std::erase(paths, normal) == 0)
        return;
    // A compute system with no grant left keeps no record of them.
    if (paths.empty())
        FileOps::instance().remove(file);
    else
        write_grants(file, id, paths);
}

bool VmGrants::covers(const fs::path& path) const
{
    const FileLock lock{file.string() + ".flock"};
    const auto paths = read_grants(file);
    const auto normal = fs::absolute(path).lexically_normal();
    std::error_code error;
    const auto real = fs::weakly_canonical(normal, error);
    return std::any_of(paths.begin(), paths.end(),
                       [&](const fs::path& granted)
                       {
                           std::error_code ignored;
                           const auto granted_real = fs::weakly_canonical(granted, ignored);
                           return lies_in(normal, granted) ||
                                  (!error && !ignored && lies_in(real, granted_real));
                       });
}
} // namespace kestrovia::hyperv::hcs
