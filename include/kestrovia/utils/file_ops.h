// The one way the programs reach files and directories. Every operation is virtual, so that a test
// (or another platform) replaces the whole file system by installing one derived object with
// Singleton<FileOps>::replace<...>().
#pragma once

#include <kestrovia/utils/directory_iterator.h>
#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/utils/singleton.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QIODevice>
#include <QLockFile>
#include <QSaveFile>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ios>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <system_error>

namespace kestrovia
{
// A descriptor opened by FileOps::open_fd, with the path it was opened on. The descriptor is -1
// when the open failed; otherwise it is closed when this object is destroyed.
class NamedFd : private DisabledCopyMove
{
public:
    NamedFd(std::filesystem::path path, int fd) noexcept;
    ~NamedFd();

    const std::filesystem::path path;
    const int fd;
};

// Why writing `path` failed, in words: "no space left on <file system's folder>" when `error` is
// ENOSPC or EDQUOT, or when the file system that holds `path` is full (for a failure that came
// without its error number, 0); otherwise the system's text for `error`.
std::string write_failure_reason(const std::filesystem::path& path, int error);

// Whether the file system that holds `path` (or the nearest folder of it that exists) has no
// block or no inode left.
bool file_system_is_full(const std::filesystem::path& path);

class FileOps : public Singleton<FileOps>
{
public:
    explicit FileOps(const PrivatePass& pass) noexcept;

    // Writes `data` as the whole new content of the file, or throws: writers of one file are
    // serialised by "<file>.lock", the content goes to a temporary file beside it (created
    // owner-only, never through a link), reaches the disk, and then replaces the target in one
    // rename, which is retried a few times when it fails. Where the file should be, a symbolic
    // link or anything else that is not a regular file is refused and logged. A new file is
    // made 0600; an existing one keeps its mode. A lock left by a dead process is taken over.
    // The temporary is made relative to the folder's descriptor (O_EXCL | O_NOFOLLOW), synced,
    // renamed over the target with renameat (ten tries), and the folder is synced after it. A
    // failure names its cause (write_failure_reason), even where only the lock could not be made.
    virtual void write_transactionally(const std::filesystem::path& file_name,
                                       QByteArrayView data) const;
    virtual void write_transactionally(const QString& file_name, QByteArrayView data) const;

    // The whole content of a state file; empty when it does not exist. A state file is never
    // read through a symbolic link, nor is a folder, a pipe, a socket or a device read as one:
    // whatever of that kind stands in its place is moved aside as "<file>.corrupt" and logged
    // (utils/corrupt_file.h), and the file counts as missing, so that its reader rebuilds it.
    // Readers that do not come through here (the certificates, the client certificate store,
    // "kestroviad.conf", the snapshot listing) call utils::move_aside_unless_regular_file first.
    // Throws when its existence cannot be determined or it cannot be read.
    virtual std::optional<std::string> try_read_file(const std::filesystem::path& path) const;

    virtual bool exists(const std::filesystem::path& path, std::error_code& err) const;
    virtual bool exists(const std::filesystem::path& path) const;
    virtual bool exists(const QFile& file) const;
    virtual bool exists(const QFileInfo& file) const;
    virtual bool exists(const QDir& dir) const;
    virtual bool is_readable(const QFileInfo& file) const;
    virtual bool is_readable(const QDir& dir) const;
    virtual QFileInfoList entry_info_list(const QDir& dir, const QStringList& name_filters,
                                          QDir::Filters filters = QDir::NoFilter,
                                          QDir::SortFlags sort = QDir::NoSort) const;
    virtual bool mkpath(const QDir& dir, const QString& dir_name) const;
    virtual bool rmdir(QDir& dir, const QString& dir_name) const;
    virtual bool is_dir(const QFileInfo& file) const;
    virtual uint owner_id(const QFileInfo& file) const;
    virtual uint group_id(const QFileInfo& file) const;

    virtual bool is_open(const std::ifstream& file) const;
    virtual bool is_open(const QIODevice& device) const;
    virtual void open(std::fstream& stream, const std::filesystem::path& path,
                      std::ios_base::openmode mode) const;
    virtual bool open(QFileDevice& file, QIODevice::OpenMode mode) const;
    virtual std::istream& read(std::istream& stream, char* buffer, std::streamsize count) const;
    virtual ssize_t read(int fd, void* buffer, std::size_t count) const;
    virtual qint64 read(QIODevice& device, char* data, qint64 max_size) const;
    virtual QByteArray read_all(QIODevice& device) const;

    virtual bool remove(const std::filesystem::path& path, std::error_code& err) const;
    virtual bool remove(const std::filesystem::path& path) const;
    virtual bool remove(QFile& file) const;
    // Removes the path and, for a directory, everything below it (symbolic links are removed,
    // never followed); returns how many entries went, and never throws.
    virtual std::uintmax_t remove_all(const std::filesystem::path& path,
                                      std::error_code& err) const;
    virtual void rename(const std::filesystem::path& old_path,
                        const std::filesystem::path& new_path) const;
    virtual bool rename(QFile& file, const QString& new_name) const;
    virtual bool resize(QFileDevice& file, qint64 size) const;
    virtual bool seek(QIODevice& device, qint64 pos) const;
    virtual qint64 size(QIODevice& device) const;
    virtual ssize_t write(int fd, const void* buffer, std::size_t count) const;
    virtual qint64 write(QIODevice& device, const QByteArray& data) const;
    virtual qint64 write(QIODevice& device, const char* data, qint64 size) const;
    virtual bool flush(QFileDevice& file) const;
    virtual QString read_line(QTextStream& text_stream, qint64 max_length = 0) const;

    virtual void copy(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::filesystem::copy_options options, std::error_code& err) const;
    virtual void copy(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::filesystem::copy_options options) const;
    virtual bool copy(const QString& from, const QString& to) const;

    virtual bool commit(QSaveFile& file) const;
    virtual void set_stale_lock_time(QLockFile& lock, std::chrono::milliseconds time) const;
    virtual bool try_lock(QLockFile& lock, std::chrono::milliseconds timeout) const;

    // openat(2) in the folder `directory` with the given flags (plus O_CLOEXEC): the descriptor,
    // or -1 with errno set.
    virtual int open_at(int directory, const std::string& name, int flags, mode_t mode) const;
    // renameat(2) within one folder; false with errno set when it fails.
    virtual bool rename_at(int directory, const std::string& from, const std::string& to) const;
    // fsync(2); false with errno set when it fails.
    virtual bool sync(int fd) const;

    // open(2) with the given flags (plus O_CLOEXEC) and mode.
    virtual std::unique_ptr<NamedFd> open_fd(const std::filesystem::path& path, int flags,
                                             int perms) const;
    virtual off_t lseek(int fd, off_t offset, int origin) const;
    // Streams on the heap, opened with `mode` plus out (respectively in). A failed open is left
    // in the stream's failed state for the caller to test; it does not throw.
    virtual std::unique_ptr<std::ostream>
    open_write(const std::filesystem::path& path,
               std::ios_base::openmode mode = std::ios_base::out) const;
    virtual std::unique_ptr<std::istream>
    open_read(const std::filesystem::path& path,
              std::ios_base::openmode mode = std::ios_base::in) const;

    virtual bool is_symlink(const std::filesystem::path& path) const;
    virtual bool is_directory(const std::filesystem::path& path, std::error_code& err) const;
    virtual bool create_directory(const std::filesystem::path& path, std::error_code& err) const;
    virtual bool create_directories(const std::filesystem::path& path, std::error_code& err) const;
    virtual void create_symlink(const std::filesystem::path& target,
                                const std::filesystem::path& link, std::error_code& err) const;
    virtual std::filesystem::path read_symlink(const std::filesystem::path& path,
                                               std::error_code& err) const;
    virtual std::filesystem::file_status status(const std::filesystem::path& path,
                                                std::error_code& err) const;
    virtual std::filesystem::file_status symlink_status(const std::filesystem::path& path,
                                                        std::error_code& err) const;
    virtual std::unique_ptr<RecursiveDirIterator>
    recursive_dir_iterator(const std::filesystem::path& path, std::error_code& err) const;
    virtual std::unique_ptr<DirIterator> dir_iterator(const std::filesystem::path& path,
                                                      std::error_code& err) const;
    // The longest existing leading part resolved to its real form, the rest normalised.
    virtual std::filesystem::path resolve_weakly(const std::filesystem::path& path) const;
    virtual std::filesystem::path relative(const std::filesystem::path& path,
                                           const std::filesystem::path& base,
                                           std::error_code& err) const;
    virtual std::uintmax_t file_size(const std::filesystem::path& path, std::error_code& err) const;
    virtual std::filesystem::space_info space(const std::filesystem::path& path,
                                              std::error_code& err) const;
    virtual std::filesystem::file_status status(const std::filesystem::path& path) const;

    // The path without the last extension of its file name ("d/a.tar.gz" gives "d/a.tar"; a
    // name whose only dot is its first character is kept whole).
    virtual std::filesystem::path remove_extension(const std::filesystem::path& path) const;
};
} // namespace kestrovia
