/*
 * Builds a file mock that acts like the real FileOps until a test says otherwise. The constructor
 * sets an ON_CALL default for each operation listed, which calls the base class by qualified name;
 * an unqualified call would come back to the mock and recurse. A test's own ON_CALL or an
 * EXPECT_CALL with an action takes precedence, while an EXPECT_CALL without one still performs the
 * real operation, on real files.
 */
#include "mocks/mock_file_ops.h"

namespace kestrovia::test
{
MockFileOps::MockFileOps(const PrivatePass& pass) : FileOps{pass}
{
    using testing::_;
    using testing::A;
    using testing::An;
    // Every default forwards to the real operation of the same signature.
#define KESTROVIA_FORWARD(name, ...)                                                               \
    ON_CALL(*this, name(__VA_ARGS__))                                                              \
        .WillByDefault([this](auto&&... args) -> decltype(auto)                                    \
                       { return FileOps::name(std::forward<decltype(args)>(args)...); })
    // The typed matchers select the overload, since a bare `_` would be ambiguous between those
    // with the same number of arguments. `_` serves where the other arguments already settle it.
    KESTROVIA_FORWARD(write_transactionally, A<const path&>(), _);
    KESTROVIA_FORWARD(write_transactionally, A<const QString&>(), _);
    KESTROVIA_FORWARD(try_read_file, _);
    // The two path forms differ in their number of arguments, so each needs its own line; a
    // default for one does not cover the other.
    KESTROVIA_FORWARD(exists, A<const path&>(), A<std::error_code&>());
    KESTROVIA_FORWARD(exists, A<const path&>());
    KESTROVIA_FORWARD(exists, A<const QFile&>());
    KESTROVIA_FORWARD(exists, A<const QFileInfo&>());
    KESTROVIA_FORWARD(exists, A<const QDir&>());
    KESTROVIA_FORWARD(is_readable, A<const QFileInfo&>());
    KESTROVIA_FORWARD(is_readable, A<const QDir&>());
    KESTROVIA_FORWARD(entry_info_list, _, _, _, _);
    KESTROVIA_FORWARD(mkpath, _, _);
    KESTROVIA_FORWARD(rmdir, _, _);
    KESTROVIA_FORWARD(is_dir, _);
    KESTROVIA_FORWARD(owner_id, _);
    KESTROVIA_FORWARD(group_id, _);
    KESTROVIA_FORWARD(is_open, A<const std::ifstream&>());
    KESTROVIA_FORWARD(is_open, A<const QIODevice&>());
    KESTROVIA_FORWARD(open, A<std::fstream&>(), _, _);
    KESTROVIA_FORWARD(open, A<QFileDevice&>(), _);
    KESTROVIA_FORWARD(read, A<std::istream&>(), _, _);
    // Picks the overload whose first argument is an int, apart from the stream and QIODevice ones.
    KESTROVIA_FORWARD(read, An<int>(), _, _);
    KESTROVIA_FORWARD(read, A<QIODevice&>(), _, _);
    KESTROVIA_FORWARD(read_all, _);
    KESTROVIA_FORWARD(remove, A<const path&>(), A<std::error_code&>());
    KESTROVIA_FORWARD(remove, A<const path&>());
    KESTROVIA_FORWARD(remove, A<QFile&>());
    KESTROVIA_FORWARD(remove_all, _, _);
    KESTROVIA_FORWARD(rename, A<const path&>(), _);
    KESTROVIA_FORWARD(rename, A<QFile&>(), _);
    KESTROVIA_FORWARD(resize, _, _);
    KESTROVIA_FORWARD(seek, _, _);
    KESTROVIA_FORWARD(size, _);
    KESTROVIA_FORWARD(write, An<int>(), _, _);
    KESTROVIA_FORWARD(write, A<QIODevice&>(), A<const QByteArray&>());
    KESTROVIA_FORWARD(write, A<QIODevice&>(), A<const char*>(), _);
    KESTROVIA_FORWARD(flush, _);
    KESTROVIA_FORWARD(read_line, _, _);
    // The number of arguments separates the two path forms, and the type separates the QString
    // one.
    KESTROVIA_FORWARD(copy, A<const path&>(), _, _, _);
    KESTROVIA_FORWARD(copy, A<const path&>(), _, _);
    KESTROVIA_FORWARD(copy, A<const QString&>(), _);
    KESTROVIA_FORWARD(commit, _);
    KESTROVIA_FORWARD(set_stale_lock_time, _, _);
    KESTROVIA_FORWARD(try_lock, _, _);
    KESTROVIA_FORWARD(open_fd, _, _, _);
    KESTROVIA_FORWARD(open_at, _, _, _, _);
    KESTROVIA_FORWARD(rename_at, _, _, _);
    KESTROVIA_FORWARD(sync, _);
    KESTROVIA_FORWARD(lseek, _, _, _);
    KESTROVIA_FORWARD(open_write, _, _);
    KESTROVIA_FORWARD(open_read, _, _);
    KESTROVIA_FORWARD(is_symlink, _);
    KESTROVIA_FORWARD(is_directory, _, _);
    KESTROVIA_FORWARD(create_directory, _, _);
    KESTROVIA_FORWARD(create_directories, _, _);
    KESTROVIA_FORWARD(create_symlink, _, _, _);
    KESTROVIA_FORWARD(read_symlink, _, _);
    KESTROVIA_FORWARD(status, _, _);
    KESTROVIA_FORWARD(status, _);
    KESTROVIA_FORWARD(symlink_status, _, _);
    KESTROVIA_FORWARD(recursive_dir_iterator, _, _);
    KESTROVIA_FORWARD(dir_iterator, _, _);
    KESTROVIA_FORWARD(resolve_weakly, _);
    KESTROVIA_FORWARD(relative, _, _, _);
    KESTROVIA_FORWARD(file_size, _, _);
    KESTROVIA_FORWARD(space, _, _);
    // A mocked operation added later needs its own line in this list; without one, a call returns
    // gmock's default value, such as false for a bool, and does no file work.
    KESTROVIA_FORWARD(remove_extension, _);
#undef KESTROVIA_FORWARD
}

MockFileOps::~MockFileOps() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockFileOps)
