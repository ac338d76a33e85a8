#include "filesystem_error.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/utils/corrupt_file.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/unique_fd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kestrovia
{
using detail::or_throw;

namespace
{
constexpr auto category = "FileOps";
constexpr auto lock_time = std::chrono::milliseconds{10000};
constexpr int commit_attempts = 10;

// Delay before the next attempt: exponential from 10 ms, capped at 200 ms, with jitter so that
// writers that failed together do not retry together.
std::chrono::milliseconds commit_retry_delay(int attempt)
{
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> jitter{0, 25};
    const auto base = std::min(10 << (attempt - 1), 200);
    return std::chrono::milliseconds{base + jitter(generator)};
}

// A fresh name beside the target for the new content; the leading dot keeps it out of listings.
std::string temporary_name_for(const std::string& name)
{
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return fmt::format(".{}.{:016x}.new", name, generator());
}

// The temporary file of one attempt, removed unless the attempt put it in place.
struct TemporaryEntry
{
    int directory;
    std::string name;
    bool created = false;

    ~TemporaryEntry()
    {
        if (created)
            ::unlinkat(directory, name.c_str(), 0);
    }
};
} // namespace

namespace
{
// The nearest folder of `path` that exists.
fs::path existing_part(fs::path path)
{
    std::error_code error;
    while (!path.empty() && !fs::exists(path, error) && path.has_relative_path())
        path = path.parent_path();
    return path;
}

// The folder on which the file system that holds `path` is mounted: the highest folder above it
// on the same device.
fs::path mount_point_of(const fs::path& path)
{
    auto folder = existing_part(fs::absolute(path).lexically_normal());
    struct stat below
    {
    };
    if (::stat(folder.c_str(), &below) != 0)
        return folder;
    while (folder.has_relative_path())
    {
        struct stat above
        {
        };
        const auto parent = folder.parent_path();
        if (::stat(parent.c_str(), &above) != 0 || above.st_dev != below.st_dev)
            break;
        folder = parent;
    }
    return folder;
}

} // namespace

namespace
{
// The error of an operation that writes `to`: a full disk is named with its file system.
fs::filesystem_error write_error(const char* operation, const fs::path& from, const fs::path& to,
                                 std::error_code err)
{
    // The standard copy reports a copy that its file system cut short as an input/output error.
    if (err == std::errc::io_error && file_system_is_full(to))
        err = std::make_error_code(std::errc::no_space_on_device);
    if (err == std::errc::no_space_on_device || err.value() == EDQUOT)
        return fs::filesystem_error{
            fmt::format("{}: {}", operation, write_failure_reason(to, err.value())), from, to, err};
    return fs::filesystem_error{operation, from, to, err};
}
} // namespace

std::string write_failure_reason(const fs::path& path, int error)
{
    if (error == ENOSPC || error == EDQUOT ||
        ((error == 0 || error == EIO) && file_system_is_full(path)))
        return fmt::format("no space left on {}", mount_point_of(path).string());
    return error ? std::strerror(error) : "unknown error";
}

bool file_system_is_full(const fs::path& path)
{
    struct statvfs figures
    {
    };
    return ::statvfs(existing_part(path).c_str(), &figures) == 0 &&
           (figures.f_bfree == 0 || figures.f_ffree == 0);
}

NamedFd::NamedFd(fs::path path, int fd) noexcept : path{std::move(path)}, fd{fd} {}

NamedFd::~NamedFd()
{
    if (fd != -1)
        ::close(fd);
}

FileOps::FileOps(const PrivatePass& pass) noexcept : Singleton{pass} {}

void FileOps::write_transactionally(const fs::path& file_name, QByteArrayView data) const
{
    // The path's bytes as text, as the platform's path_to_qstring writes them on this host (file
    // names are bytes here): the utilities build on nothing above them.
    write_transactionally(QFile::decodeName(QByteArray::fromStdString(file_name.native())), data);
}

void FileOps::write_transactionally(const QString& file_name, QByteArrayView data) const
{
    const QFileInfo info{file_name};
    const auto parent = info.absoluteDir();
    if (!mkpath(parent, "."))
        throw std::runtime_error{
            fmt::format("Could not create path '{}'", parent.absolutePath().toStdString())};

    // Writers of one file, in this process or another, take turns through the lock file; a lock
    // left by a writer that died is taken over once it is stale.
    QLockFile lock{info.filePath() + ".lock"};
    set_stale_lock_time(lock, lock_time);
    if (!try_lock(lock, lock_time))
    {
        // A lock that could not even be made says nothing of other writers: a full disk, say.
        if (lock.error() == QLockFile::PermissionError || lock.error() == QLockFile::UnknownError)
            throw std::runtime_error{fmt::format(
                "Could not write '{}': {}", file_name.toStdString(),
                write_failure_reason(QFile::encodeName(info.filePath()).toStdString(), 0))};
        throw std::runtime_error{
            fmt::format("Could not acquire lock for '{}'", file_name.toStdString())};
    }

    // Everything happens relative to the folder's descriptor, and the new content lands by one
    // rename over the name: a rename replaces a link where the file should be rather than
    // following it, but such a link is refused first, so that whoever planted it learns of it.
    const auto name = info.fileName().toStdString();
    const utils::UniqueFd directory{::open(QFile::encodeName(parent.absolutePath()).constData(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!directory)
        throw std::runtime_error{
            fmt::format("Could not open transactional file for writing; filename: {}; error: {}",
                        file_name.toStdString(), std::strerror(errno))};
    struct stat existing
    {
    };
    const bool exists =
        ::fstatat(directory.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(existing.st_mode))
    {
        logging::log_error(category, "Refusing to write `{}`: it is not a regular file{}",
                           file_name.toStdString(),
                           S_ISLNK(existing.st_mode) ? " but a symbolic link" : "");
        throw std::runtime_error{fmt::format(
            "Could not open transactional file for writing; filename: {}; error: not a regular "
            "file",
            file_name.toStdString())};
    }
    // A new file is its owner's alone; a file that exists keeps the mode it was given.
    const mode_t mode = exists ? (existing.st_mode & 07777 & ~(S_ISUID | S_ISGID)) : 0600;

    for (int attempt = 1;; ++attempt)
    {
        const auto temporary = temporary_name_for(name);
        TemporaryEntry entry{directory.get(), temporary};
        const utils::UniqueFd file{
            open_at(directory.get(), temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode)};
        if (!file)
            throw std::runtime_error{fmt::format(
                "Could not open transactional file for writing; filename: {}; error: {}",
                file_name.toStdString(),
                write_failure_reason(info.filePath().toStdString(), errno))};
        entry.created = true;
        // The creation mask may have taken bits the existing file has.
        ::fchmod(file.get(), mode);

        for (qsizetype written = 0; written < data.size();)
        {
            const auto count = write(file.get(), data.data() + written,
                                     static_cast<std::size_t>(data.size() - written));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                throw std::runtime_error{
                    fmt::format("Could not write to transactional file; filename: {}; error: {}",
                                file_name.toStdString(),
                                write_failure_reason(info.filePath().toStdString(),
                                                     count < 0 ? errno : ENOSPC))};
            written += count;
        }
        // The content is on the disk before the name points at it, so that a crash never
        // leaves a whole-looking file with nothing in it.
        if (!sync(file.get()))
            throw std::runtime_error{
                fmt::format("Could not write to transactional file; filename: {}; error: {}",
                            file_name.toStdString(),
                            write_failure_reason(info.filePath().toStdString(), errno))};

        if (rename_at(directory.get(), temporary, name))
        {
            entry.created = false;
            sync(directory.get());
            logging::log_debug(category, "Saved file `{}` successfully in attempt #{}",
                               file_name.toStdString(), attempt);
            return;
        }
        const auto reason = std::strerror(errno);

        if (attempt == commit_attempts)
            throw std::runtime_error{fmt::format(
                "Could not commit transactional file; filename: {}", file_name.toStdString())};

        // Another process (a scanner, a backup) may hold the target for a moment.
        const auto delay = commit_retry_delay(attempt);
        logging::log_warning(
            category,
            "Failed to write `{}` in attempt #{} (reason: {}), will retry after {} ms delay.",
            file_name.toStdString(), attempt, reason, delay.count());
        std::this_thread::sleep_for(delay);
    }
}

int FileOps::open_at(int directory, const std::string& name, int flags, mode_t mode) const
{
    return ::openat(directory, name.c_str(), flags | O_CLOEXEC, mode);
}

bool FileOps::rename_at(int directory, const std::string& from, const std::string& to) const
{
    return ::renameat(directory, from.c_str(), directory, to.c_str()) == 0;
}

bool FileOps::sync(int fd) const
{
    return ::fsync(fd) == 0;
}

std::optional<std::string> FileOps::try_read_file(const fs::path& path) const
{
    // Through the installed facade, so that a replacement sees the whole read.
    const auto& file_ops = FileOps::instance();
    const auto failure = [&path](std::error_code err) {
        return fs::filesystem_error(fmt::format("error reading file {}", path.string()), path, err);
    };
    std::error_code err;
    const auto status = file_ops.symlink_status(path, err);
    if (status.type() == fs::file_type::not_found)
        return std::nullopt;
    if (err)
        throw failure(err);
    if (utils::irregular_entry_kind(status) &&
        utils::move_aside_unless_regular_file(path, category))
        return std::nullopt;

    // Opened without following a link and without waiting on a pipe, in case either took the
    // file's place since it was looked at; what was opened must still be a regular file.
    const auto file = file_ops.open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (file->fd < 0)
    {
        const auto reason = errno;
        if (reason == ENOENT)
            return std::nullopt;
        if (utils::move_aside_unless_regular_file(path, category))
            return std::nullopt;
        throw failure(std::error_code{reason, std::generic_category()});
    }
    struct stat opened
    {
    };
    if (::fstat(file->fd, &opened) != 0)
        throw failure(std::error_code{errno, std::generic_category()});
    if (!S_ISREG(opened.st_mode))
    {
        if (utils::move_aside_unless_regular_file(path, category))
            return std::nullopt;
        throw failure(std::make_error_code(std::errc::invalid_argument));
    }

    std::string content;
    char buffer[65536];
    for (;;)
    {
        const auto count = file_ops.read(file->fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw failure(std::error_code{errno, std::generic_category()});
        if (count == 0)
            return content;
        content.append(buffer, static_cast<std::size_t>(count));
    }
}

bool FileOps::exists(const fs::path& path, std::error_code& err) const
{
    return fs::exists(path, err);
}

bool FileOps::exists(const fs::path& path) const
{
    return or_throw("exists", path, [&](std::error_code& err) { return fs::exists(path, err); });
}

bool FileOps::exists(const QFile& file) const
{
    return file.exists();
}

bool FileOps::exists(const QFileInfo& file) const
{
    return file.exists();
}

bool FileOps::exists(const QDir& dir) const
{
    return dir.exists();
}

bool FileOps::is_readable(const QFileInfo& file) const
{
    return file.isReadable();
}

bool FileOps::is_readable(const QDir& dir) const
{
    return dir.isReadable();
}

QFileInfoList FileOps::entry_info_list(const QDir& dir, const QStringList& name_filters,
                                       QDir::Filters filters, QDir::SortFlags sort) const
{
    return dir.entryInfoList(name_filters, filters, sort);
}

bool FileOps::mkpath(const QDir& dir, const QString& dir_name) const
{
    return dir.mkpath(dir_name);
}

bool FileOps::rmdir(QDir& dir, const QString& dir_name) const
{
    return dir.rmdir(dir_name);
}

bool FileOps::is_dir(const QFileInfo& file) const
{
    return file.isDir();
}

uint FileOps::owner_id(const QFileInfo& file) const
{
    return file.ownerId();
}

uint FileOps::group_id(const QFileInfo& file) const
{
    return file.groupId();
}

bool FileOps::is_open(const std::ifstream& file) const
{
    return file.is_open();
}

bool FileOps::is_open(const QIODevice& device) const
{
    return device.isOpen();
}

void FileOps::open(std::fstream& stream, const fs::path& path, std::ios_base::openmode mode) const
{
    stream.open(path, mode);
}

bool FileOps::open(QFileDevice& file, QIODevice::OpenMode mode) const
{
    return file.open(mode);
}

std::istream& FileOps::read(std::istream& stream, char* buffer, std::streamsize count) const
{
    return stream.read(buffer, count);
}

ssize_t FileOps::read(int fd, void* buffer, std::size_t count) const
{
    return ::read(fd, buffer, count);
}

qint64 FileOps::read(QIODevice& device, char* data, qint64 max_size) const
{
    return device.read(data, max_size);
}

QByteArray FileOps::read_all(QIODevice& device) const
{
    return device.readAll();
}

bool FileOps::remove(const fs::path& path, std::error_code& err) const
{
    return fs::remove(path, err);
}

bool FileOps::remove(const fs::path& path) const
{
    return or_throw("remove", path, [&](std::error_code& err) { return fs::remove(path, err); });
}

bool FileOps::remove(QFile& file) const
{
    return file.remove();
}

std::uintmax_t FileOps::remove_all(const fs::path& path, std::error_code& err) const
{
    const auto count = fs::remove_all(path, err);
    return count == static_cast<std::uintmax_t>(-1) ? 0 : count;
}

void FileOps::rename(const fs::path& old_path, const fs::path& new_path) const
{
    std::error_code err;
    fs::rename(old_path, new_path, err);
    if (err)
        throw write_error("rename", old_path, new_path, err);
}

bool FileOps::rename(QFile& file, const QString& new_name) const
{
    return file.rename(new_name);
}

bool FileOps::resize(QFileDevice& file, qint64 size) const
{
    return file.resize(size);
}

bool FileOps::seek(QIODevice& device, qint64 pos) const
{
    return device.seek(pos);
}

qint64 FileOps::size(QIODevice& device) const
{
    return device.size();
}

ssize_t FileOps::write(int fd, const void* buffer, std::size_t count) const
{
    return ::write(fd, buffer, count);
}

qint64 FileOps::write(QIODevice& device, const QByteArray& data) const
{
    return device.write(data);
}

qint64 FileOps::write(QIODevice& device, const char* data, qint64 size) const
{
    return device.write(data, size);
}

bool FileOps::flush(QFileDevice& file) const
{
    return file.flush();
}

QString FileOps::read_line(QTextStream& text_stream, qint64 max_length) const
{
    return text_stream.readLine(max_length);
}

void FileOps::copy(const fs::path& from, const fs::path& to, fs::copy_options options,
                   std::error_code& err) const
{
    fs::copy(from, to, options, err);
}

void FileOps::copy(const fs::path& from, const fs::path& to, fs::copy_options options) const
{
    std::error_code err;
    fs::copy(from, to, options, err);
    if (err)
        throw write_error("copy", from, to, err);
}

bool FileOps::copy(const QString& from, const QString& to) const
{
    return QFile::copy(from, to);
}

bool FileOps::commit(QSaveFile& file) const
{
    return file.commit();
}

void FileOps::set_stale_lock_time(QLockFile& lock, std::chrono::milliseconds time) const
{
    lock.setStaleLockTime(time);
}

bool FileOps::try_lock(QLockFile& lock, std::chrono::milliseconds timeout) const
{
    return lock.tryLock(timeout);
}

std::unique_ptr<NamedFd> FileOps::open_fd(const fs::path& path, int flags, int perms) const
{
    // Close-on-exec, so that the descriptor does not leak into the child programs the daemon
    // starts while it is open.
    return std::make_unique<NamedFd>(path, ::open(path.c_str(), flags | O_CLOEXEC, perms));
}

off_t FileOps::lseek(int fd, off_t offset, int origin) const
{
    return ::lseek(fd, offset, origin);
}

std::unique_ptr<std::ostream> FileOps::open_write(const fs::path& path,
                                                  std::ios_base::openmode mode) const
{
    return std::make_unique<std::ofstream>(path, mode | std::ios_base::out);
}

std::unique_ptr<std::istream> FileOps::open_read(const fs::path& path,
                                                 std::ios_base::openmode mode) const
{
    return std::make_unique<std::ifstream>(path, mode | std::ios_base::in);
}

bool FileOps::is_symlink(const fs::path& path) const
{
    return or_throw("symlink_status", path,
                    [&](std::error_code& err) { return fs::is_symlink(path, err); });
}

bool FileOps::is_directory(const fs::path& path, std::error_code& err) const
{
    return fs::is_directory(path, err);
}

bool FileOps::create_directory(const fs::path& path, std::error_code& err) const
{
    return fs::create_directory(path, err);
}

bool FileOps::create_directories(const fs::path& path, std::error_code& err) const
{
    return fs::create_directories(path, err);
}

void FileOps::create_symlink(const fs::path& target, const fs::path& link,
                             std::error_code& err) const
{
    fs::create_symlink(target, link, err);
}

fs::path FileOps::read_symlink(const fs::path& path, std::error_code& err) const
{
    return fs::read_symlink(path, err);
}

fs::file_status FileOps::status(const fs::path& path, std::error_code& err) const
{
    return fs::status(path, err);
}

fs::file_status FileOps::symlink_status(const fs::path& path, std::error_code& err) const
{
    return fs::symlink_status(path, err);
}

std::unique_ptr<RecursiveDirIterator> FileOps::recursive_dir_iterator(const fs::path& path,
                                                                      std::error_code& err) const
{
    return std::make_unique<RecursiveDirIterator>(path, err);
}

std::unique_ptr<DirIterator> FileOps::dir_iterator(const fs::path& path, std::error_code& err) const
{
    return std::make_unique<DirIterator>(path, err);
}

fs::path FileOps::resolve_weakly(const fs::path& path) const
{
    return fs::weakly_canonical(path);
}

fs::path FileOps::relative(const fs::path& path, const fs::path& base, std::error_code& err) const
{
    return fs::relative(path, base, err);
}

std::uintmax_t FileOps::file_size(const fs::path& path, std::error_code& err) const
{
    return fs::file_size(path, err);
}

fs::space_info FileOps::space(const fs::path& path, std::error_code& err) const
{
    return fs::space(path, err);
}

fs::file_status FileOps::status(const fs::path& path) const
{
    return or_throw("status", path, [&](std::error_code& err) { return fs::status(path, err); });
}

fs::path FileOps::remove_extension(const fs::path& path) const
{
    return path.parent_path() / path.stem();
}
} // namespace kestrovia
