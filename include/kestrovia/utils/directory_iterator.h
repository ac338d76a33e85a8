// Directory listings behind virtual operations, so that tests can hand out listings of their own
// through FileOps::dir_iterator and FileOps::recursive_dir_iterator.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace kestrovia
{
// One entry of a listing: a path with the attributes cached when it was read. Each query has an
// error-code form and a throwing form; the throwing form's error names the query it rests on
// ("directory_entry::status", ...).
class DirectoryEntry
{
public:
    DirectoryEntry() = default;
    explicit DirectoryEntry(const std::filesystem::directory_entry& entry);
    DirectoryEntry(const DirectoryEntry&) = default;
    DirectoryEntry& operator=(const DirectoryEntry&) = default;
    virtual ~DirectoryEntry() = default;

    virtual void assign(const std::filesystem::path& path, std::error_code& err);
    virtual void assign(const std::filesystem::path& path);
    virtual void replace_filename(const std::filesystem::path& path, std::error_code& err);
    virtual void replace_filename(const std::filesystem::path& path);
    virtual void refresh(std::error_code& err);
    virtual void refresh();

    virtual const std::filesystem::path& path() const noexcept;
    virtual bool exists(std::error_code& err) const;
    virtual bool exists() const;
    virtual bool is_block_file(std::error_code& err) const;
    virtual bool is_block_file() const;
    virtual bool is_character_file(std::error_code& err) const;
    virtual bool is_character_file() const;
    virtual bool is_directory(std::error_code& err) const;
    virtual bool is_directory() const;
    virtual bool is_fifo(std::error_code& err) const;
    virtual bool is_fifo() const;
    virtual bool is_other(std::error_code& err) const;
    virtual bool is_other() const;
    virtual bool is_regular_file(std::error_code& err) const;
    virtual bool is_regular_file() const;
    virtual bool is_socket(std::error_code& err) const;
    virtual bool is_socket() const;
    virtual bool is_symlink(std::error_code& err) const;
    virtual bool is_symlink() const;
    virtual std::uintmax_t file_size(std::error_code& err) const;
    virtual std::uintmax_t file_size() const;
    virtual std::uintmax_t hard_link_count(std::error_code& err) const;
    virtual std::uintmax_t hard_link_count() const;
    virtual std::filesystem::file_time_type last_write_time(std::error_code& err) const;
    virtual std::filesystem::file_time_type last_write_time() const;
    virtual std::filesystem::file_status status(std::error_code& err) const;
    virtual std::filesystem::file_status status() const;
    virtual std::filesystem::file_status symlink_status(std::error_code& err) const;
    virtual std::filesystem::file_status symlink_status() const;

    // Entries are equal when their paths are.
    virtual bool operator==(const DirectoryEntry& other) const noexcept;

private:
    std::filesystem::directory_entry entry;
};

// A non-recursive listing that yields "<dir>/." and "<dir>/.." before the directory's own
// entries, in the order the system returns them.
class DirIterator
{
public:
    // A directory that cannot be opened is reported in `err`; the listing then holds "." and
    // ".." only.
    DirIterator(const std::filesystem::path& path, std::error_code& err);
    virtual ~DirIterator() = default;

    virtual bool hasNext() const;
    // The next entry; the reference stays valid until the following call. Throws when
    // advancing the underlying listing fails.
    virtual const DirectoryEntry& next();

protected:
    DirIterator() = default; // for test doubles that supply their own listing

private:
    std::optional<std::filesystem::path> self;
    std::optional<std::filesystem::path> parent;
    std::filesystem::directory_iterator iter;
    DirectoryEntry entry;
};

// A recursive listing with the standard defaults: directory links are not followed and an
// unreadable directory is an error.
class RecursiveDirIterator
{
public:
    RecursiveDirIterator(const std::filesystem::path& path, std::error_code& err);
    virtual ~RecursiveDirIterator() = default;

    virtual bool hasNext() const;
    virtual const DirectoryEntry& next();

protected:
    RecursiveDirIterator() = default; // for test doubles that supply their own listing

private:
    std::filesystem::recursive_directory_iterator iter;
    DirectoryEntry entry;
};
} // namespace kestrovia
