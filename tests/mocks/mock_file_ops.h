// A FileOps whose every operation is a gmock method that, unless a test says otherwise, does what
// the real facade does. Install it for one test with ReplacedSingleton<FileOps, MockFileOps>.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/utils/file_ops.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
// Turns the file facade into gmock methods, so a test can make one file step fail without
// arranging a real failure on disk. A scripted action replaces the operation entirely: whatever
// the real call would write, create or store through a reference, an error_code included, happens
// only if the action does it. Several names are overloaded, and where the argument counts match, a
// bare _ is ambiguous; a typed matcher such as testing::A<const path&>() picks the overload.
// Signatures have to follow the base exactly, since override makes a mismatch a compile error.
class MockFileOps : public FileOps
{
public:
    using path = std::filesystem::path;

    explicit MockFileOps(const PrivatePass& pass);
    ~MockFileOps() override;

    MOCK_METHOD(void, write_transactionally, (const path&, QByteArrayView), (const, override));
    MOCK_METHOD(void, write_transactionally, (const QString&, QByteArrayView), (const, override));
    // An empty optional and an optional holding an empty string are different answers: only the
    // second carries contents, those of an empty file.
    MOCK_METHOD(std::optional<std::string>, try_read_file, (const path&), (const, override));
    // To script a failure, set the error_code with SetArgReferee<1> as well as the return value; a
    // plain Return(false) leaves the caller's code as it was.
    MOCK_METHOD(bool, exists, (const path&, std::error_code&), (const, override));
    // Four one-argument overloads share this name, so the matcher has to name the type: path,
    // QFile, QFileInfo or QDir.
    MOCK_METHOD(bool, exists, (const path&), (const, override));
    MOCK_METHOD(bool, exists, (const QFile&), (const, override));
    MOCK_METHOD(bool, exists, (const QFileInfo&), (const, override));
    MOCK_METHOD(bool, exists, (const QDir&), (const, override));
    MOCK_METHOD(bool, is_readable, (const QFileInfo&), (const, override));
    MOCK_METHOD(bool, is_readable, (const QDir&), (const, override));
    MOCK_METHOD(QFileInfoList, entry_info_list,
                (const QDir&, const QStringList&, QDir::Filters, QDir::SortFlags),
                (const, override));
    MOCK_METHOD(bool, mkpath, (const QDir&, const QString&), (const, override));
    MOCK_METHOD(bool, rmdir, (QDir&, const QString&), (const, override));
    MOCK_METHOD(bool, is_dir, (const QFileInfo&), (const, override));
    // The type is unsigned, as in QFileInfo::ownerId, whose answer for a file without an owner is
    // (uint)-2, that is 4294967294 with a 32-bit uint, and not a negative number.
    MOCK_METHOD(uint, owner_id, (const QFileInfo&), (const, override));
    MOCK_METHOD(uint, group_id, (const QFileInfo&), (const, override));
    MOCK_METHOD(bool, is_open, (const std::ifstream&), (const, override));
    MOCK_METHOD(bool, is_open, (const QIODevice&), (const, override));
    MOCK_METHOD(void, open, (std::fstream&, const path&, std::ios_base::openmode),
                (const, override));
    MOCK_METHOD(bool, open, (QFileDevice&, QIODevice::OpenMode), (const, override));
    // Returns a reference, so an action needs ReturnRef, or a lambda declared to return
    // std::istream&, usually handing back the stream it was given.
    MOCK_METHOD(std::istream&, read, (std::istream&, char*, std::streamsize), (const, override));
    // A count below the requested size is a short read, 0 the end of the file and -1 a failure.
    // Return(-1) does not touch errno; SetErrnoAndReturn sets both.
    MOCK_METHOD(ssize_t, read, (int, void*, std::size_t), (const, override));
    MOCK_METHOD(qint64, read, (QIODevice&, char*, qint64), (const, override));
    MOCK_METHOD(QByteArray, read_all, (QIODevice&), (const, override));
    MOCK_METHOD(bool, remove, (const path&, std::error_code&), (const, override));
    MOCK_METHOD(bool, remove, (const path&), (const, override));
    // std::filesystem reports failure here as static_cast<std::uintmax_t>(-1), the largest value
    // of the type, so a scripted failure does not compare as below zero. The same goes for
    // file_size.
    MOCK_METHOD(std::uintmax_t, remove_all, (const path&, std::error_code&), (const, override));
    MOCK_METHOD(bool, remove, (QFile&), (const, override));
    MOCK_METHOD(void, rename, (const path&, const path&), (const, override));
    MOCK_METHOD(bool, rename, (QFile&, const QString&), (const, override));
    MOCK_METHOD(bool, resize, (QFileDevice&, qint64), (const, override));
    MOCK_METHOD(bool, seek, (QIODevice&, qint64), (const, override));
    MOCK_METHOD(qint64, size, (QIODevice&), (const, override));
    MOCK_METHOD(ssize_t, write, (int, const void*, std::size_t), (const, override));
    MOCK_METHOD(qint64, write, (QIODevice&, const QByteArray&), (const, override));
    MOCK_METHOD(qint64, write, (QIODevice&, const char*, qint64), (const, override));
    MOCK_METHOD(bool, flush, (QFileDevice&), (const, override));
    // QTextStream::readLine marks the end of the stream with a null QString and a blank line with
    // an empty, non-null one, so script the end with QString{}.
    MOCK_METHOD(QString, read_line, (QTextStream&, qint64), (const, override));
    MOCK_METHOD(void, copy,
                (const path&, const path&, std::filesystem::copy_options, std::error_code&),
                (const, override));
    MOCK_METHOD(void, copy, (const path&, const path&, std::filesystem::copy_options),
                (const, override));
    MOCK_METHOD(bool, copy, (const QString&, const QString&), (const, override));
    // A scripted result does not commit: whether it is true or false, the target file keeps its
    // old contents and QSaveFile drops its temporary file when destroyed.
    MOCK_METHOD(bool, commit, (QSaveFile&), (const, override));
    MOCK_METHOD(void, set_stale_lock_time, (QLockFile&, std::chrono::milliseconds),
                (const, override));
    // A scripted true takes no lock, so the QLockFile itself still reports that it is not locked.
    MOCK_METHOD(bool, try_lock, (QLockFile&, std::chrono::milliseconds), (const, override));
    // The result is move-only, so Return(ByMove(...)) can serve a single call; for repeated calls
    // use a lambda that makes a new object each time. The same holds for the stream and iterator
    // factories below.
    MOCK_METHOD(std::unique_ptr<NamedFd>, open_fd, (const path&, int, int), (const, override));
    MOCK_METHOD(int, open_at, (int, const std::string&, int, mode_t), (const, override));
    MOCK_METHOD(bool, rename_at, (int, const std::string&, const std::string&), (const, override));
    MOCK_METHOD(bool, sync, (int), (const, override));
    MOCK_METHOD(off_t, lseek, (int, off_t, int), (const, override));
    MOCK_METHOD(std::unique_ptr<std::ostream>, open_write, (const path&, std::ios_base::openmode),
                (const, override));
    MOCK_METHOD(std::unique_ptr<std::istream>, open_read, (const path&, std::ios_base::openmode),
                (const, override));
    MOCK_METHOD(bool, is_symlink, (const path&), (const, override));
    MOCK_METHOD(bool, is_directory, (const path&, std::error_code&), (const, override));
    MOCK_METHOD(bool, create_directory, (const path&, std::error_code&), (const, override));
    MOCK_METHOD(bool, create_directories, (const path&, std::error_code&), (const, override));
    MOCK_METHOD(void, create_symlink, (const path&, const path&, std::error_code&),
                (const, override));
    MOCK_METHOD(path, read_symlink, (const path&, std::error_code&), (const, override));
    MOCK_METHOD(std::filesystem::file_status, status, (const path&, std::error_code&),
                (const, override));
    MOCK_METHOD(std::filesystem::file_status, status, (const path&), (const, override));
    MOCK_METHOD(std::filesystem::file_status, symlink_status, (const path&, std::error_code&),
                (const, override));
    MOCK_METHOD(std::unique_ptr<RecursiveDirIterator>, recursive_dir_iterator,
                (const path&, std::error_code&), (const, override));
    MOCK_METHOD(std::unique_ptr<DirIterator>, dir_iterator, (const path&, std::error_code&),
                (const, override));
    MOCK_METHOD(path, resolve_weakly, (const path&), (const, override));
    MOCK_METHOD(path, relative, (const path&, const path&, std::error_code&), (const, override));
    MOCK_METHOD(std::uintmax_t, file_size, (const path&, std::error_code&), (const, override));
    MOCK_METHOD(std::filesystem::space_info, space, (const path&, std::error_code&),
                (const, override));
    MOCK_METHOD(path, remove_extension, (const path&), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockFileOps)
