#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/settings/persistent_settings_handler.h>
#include <kestrovia/settings/specs/settings_exception.h>
#include <kestrovia/settings/wrapped_qsettings.h>
#include <kestrovia/utils/fault_point.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/unique_fd.h>

#include <QLockFile>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kestrovia
{
namespace
{
constexpr auto category = "settings";

std::unique_ptr<WrappedQSettings> open_settings(const QString& path)
{
    return WrappedQSettingsFactory::instance().make_wrapped(path, QSettings::IniFormat);
}

// The settings facility reads an unreadable file as an empty one without a word: look at the
// file itself too. Why the file cannot be read, 0 when it can or is missing.
int read_failure_of(const QString& file_name)
{
    std::fstream stream;
    errno = 0;
    FileOps::instance().open(stream, platform::Platform::instance().qstring_to_path(file_name),
                             std::ios_base::in);
    const int error = errno;
    return stream.is_open() || error == ENOENT ? 0 : error;
}

// The settings facility writes through a link where the file should be; such a file is
// refused, and the refusal logged, before anything is written.
void refuse_link(const QString& file_name, const std::string& operation)
{
    std::error_code error;
    const auto status = FileOps::instance().symlink_status(
        platform::Platform::instance().qstring_to_path(file_name), error);
    if (error || !std::filesystem::is_symlink(status))
        return;
    logging::log_error(category, "Refusing to write {}: it is a symbolic link",
                       file_name.toStdString());
    throw PersistentSettingsException{operation, "the settings file is a symbolic link"};
}

constexpr auto access_error = "access error (consider running with an administrative role)";

// Why a write of the file failed with `error` (0: the facility did not say): no room, or an
// access error.
std::string write_failure_detail(const std::filesystem::path& path, int error)
{
    // The facility says no more than "access error" for a write that found no room; running
    // with another role would not help.
    if (error == ENOSPC || error == EDQUOT || file_system_is_full(path))
        return write_failure_reason(path, ENOSPC);
    return access_error;
}

// Why the file could not be read: an access error, or what else the system said (a daemon out of
// descriptors would be sent looking for a role it has already).
std::string read_failure_detail(int error)
{
    if (error == 0 || error == EACCES || error == EPERM)
        return access_error;
    return std::strerror(error);
}

void check_file(const WrappedQSettings& settings, const std::string& operation)
{
    const auto status = settings.status();
    const int read_failure = read_failure_of(settings.fileName());
    if (status == QSettings::NoError && read_failure == 0)
        return;
    if (status == QSettings::FormatError)
        throw PersistentSettingsException{operation, "format error"};
    throw PersistentSettingsException{
        operation,
        operation == "read"
            ? read_failure_detail(read_failure)
            : write_failure_detail(
                  platform::Platform::instance().qstring_to_path(settings.fileName()), 0)};
}

// A writer killed between its copy of the file and the rename left the copy, and perhaps the
// facility's lock file or temporary file for it, beside the file. Called under the file's lock,
// when no other writer has a copy under way.
void remove_copies_left_beside(const std::filesystem::path& folder_path, int folder,
                               const std::string& name)
{
    const auto prefix = "." + name + ".";
    const auto is_hex = [](char c)
    { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); };
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator{folder_path, error})
    {
        const auto entry_name = entry.path().filename().string();
        if (!entry_name.starts_with(prefix))
            continue;
        const std::string_view rest = std::string_view{entry_name}.substr(prefix.size());
        if (rest.size() < 20 || !std::all_of(rest.begin(), rest.begin() + 16, is_hex) ||
            rest.substr(16, 4) != ".new" || (rest.size() > 20 && rest[20] != '.'))
            continue;
        if (::unlinkat(folder, entry_name.c_str(), 0) == 0)
            logging::log_info(category, "Removed {}, left by a change that was cut short",
                              entry_name);
    }
}

// Writes one change of the file: `key` set to `value`, or removed without one. The settings
// facility keeps a change that it could not write in a cache that every later access of the
// same file shares, and writes it at the next access: a change refused for want of room would
// take effect at a later read. The change is therefore made on a copy of the file under a name of
// its own, and the copy, once written whole, takes the file's place in one rename. Writers in
// other processes are kept out by the lock file that the facility takes for the file itself.
void write_change(const QString& file_path, const QString& key, const std::optional<QString>& value,
                  const std::string& operation)
{
    const auto& file_ops = FileOps::instance();
    const auto path = platform::Platform::instance().qstring_to_path(file_path);
    const auto fail = [&](int error) {
        throw PersistentSettingsException{operation, write_failure_detail(path, error)};
    };

    refuse_link(file_path, operation);
    // As the facility does, the file's folder is made when it is missing.
    std::error_code folder_error;
    if (file_ops.create_directories(path.parent_path(), folder_error); folder_error)
        fail(folder_error.value());
    QLockFile lock{file_path + QStringLiteral(".lock")};
    file_ops.set_stale_lock_time(lock, std::chrono::seconds{10});
    if (!file_ops.try_lock(lock, std::chrono::seconds{10}))
        fail(0);

    const utils::UniqueFd folder{
        ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!folder)
        fail(errno);
    const auto name = path.filename().string();
    remove_copies_left_beside(path.parent_path(), folder.get(), name);
    struct stat existing
    {
    };
    const bool exists = ::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    // What stands in the file's place and is no file is kept aside by the read (and logged): the
    // change then starts a new file.
    std::string content;
    try
    {
        if (exists)
            content = file_ops.try_read_file(path).value_or(std::string{});
    }
    catch (const std::exception& e)
    {
        logging::log_error(category, "Cannot read {}: {}", path.string(), e.what());
        fail(0);
    }

    thread_local std::mt19937_64 random{std::random_device{}()};
    const auto copy_name = fmt::format(".{}.{:016x}.new", name, random());
    const auto copy_path = path.parent_path() / copy_name;
    const auto remove_copy = [&] { ::unlinkat(folder.get(), copy_name.c_str(), 0); };
    {
        const utils::UniqueFd copy{file_ops.open_at(
            folder.get(), copy_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
            exists && S_ISREG(existing.st_mode) ? (existing.st_mode & 0777) : 0600)};
        if (!copy)
            fail(errno);
        // The mode the file had, which the process's mask would have narrowed.
        if (exists && S_ISREG(existing.st_mode) &&
            ::fchmod(copy.get(), existing.st_mode & 0777) != 0)
        {
            const int error = errno;
            remove_copy();
            fail(error);
        }
        for (std::size_t written = 0; written < content.size();)
        {
            const auto count =
                file_ops.write(copy.get(), content.data() + written, content.size() - written);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
            {
                const int error = count < 0 ? errno : ENOSPC;
                remove_copy();
                fail(error);
            }
            written += static_cast<std::size_t>(count);
        }
    }

    std::exception_ptr failure;
    {
        auto settings = open_settings(platform::Platform::instance().path_to_qstring(copy_path));
        if (value)
            settings->setValue(key, *value);
        else
            settings->remove(key);
        settings->sync();
        try
        {
            check_file(*settings, operation);
        }
        catch (...)
        {
            failure = std::current_exception();
        }
    }
    // Only once the facility let go of the copy: it tries a change it could not write once more
    // as it goes.
    if (failure)
    {
        remove_copy();
        std::rethrow_exception(failure);
    }
    utils::fault_point("settings.copy-written");
    // The facility wrote the copy through a file of its own that reached the disk before it was
    // renamed into place; the copy now takes the file's.
    if (!file_ops.rename_at(folder.get(), copy_name, name))
    {
        const int error = errno;
        remove_copy();
        fail(error);
    }
    file_ops.sync(folder.get());
}
} // namespace

PersistentSettingsHandler::PersistentSettingsHandler(QString file_path, SettingSpec::Set spec_set)
    : file_path{std::move(file_path)}
{
    while (!spec_set.empty())
    {
        auto spec = std::move(spec_set.extract(spec_set.begin()).value());
        auto key = spec->key();
        specs.try_emplace(std::move(key), std::move(spec));
    }
}

std::set<QString> PersistentSettingsHandler::keys() const
{
    std::set<QString> result;
    for (const auto& entry : specs)
        result.insert(entry.first);
    return result;
}

const SettingSpec& PersistentSettingsHandler::spec_for(const QString& key) const
{
    const auto found = specs.find(key);
    if (found == specs.end())
        throw UnrecognizedSettingException{key.toStdString()};
    return *found->second;
}

QString PersistentSettingsHandler::get(const QString& key) const
{
    const auto& spec = spec_for(key);
    auto settings = open_settings(file_path);

    std::lock_guard lock{mutex};
    auto result = settings->value(key, spec.default_value()).toString();
    check_file(*settings, "read");
    try
    {
        // Only a validity test: the stored text is returned as stored.
        spec.accept(result);
    }
    catch (const InvalidSettingException& e)
    {
        logging::log_warning(category, "{}. Resetting '{}'.", e.what(), key.toStdString());
        write_change(file_path, key, std::nullopt, "reset");
        result = spec.default_value();
    }
    return result;
}

void PersistentSettingsHandler::set(const QString& key, const QString& value)
{
    const auto& spec = spec_for(key);
    const auto to_store = spec.accept(value);

    std::lock_guard lock{mutex};
    write_change(file_path, key, to_store, "read/write");
}
} // namespace kestrovia
