#include "filesystem_error.h"

#include <kestrovia/utils/directory_iterator.h>

namespace fs = std::filesystem;

namespace kestrovia
{
using detail::or_throw;

DirectoryEntry::DirectoryEntry(const fs::directory_entry& entry) : entry{entry} {}

void DirectoryEntry::assign(const fs::path& path, std::error_code& err)
{
    entry.assign(path, err);
}

void DirectoryEntry::assign(const fs::path& path)
{
    or_throw("directory_entry::refresh", path,
             [&](std::error_code& err) { entry.assign(path, err); });
}

void DirectoryEntry::replace_filename(const fs::path& path, std::error_code& err)
{
    entry.replace_filename(path, err);
}

void DirectoryEntry::replace_filename(const fs::path& path)
{
    or_throw("directory_entry::refresh", entry.path(),
             [&](std::error_code& err) { entry.replace_filename(path, err); });
}

void DirectoryEntry::refresh(std::error_code& err)
{
    entry.refresh(err);
}

void DirectoryEntry::refresh()
{
    or_throw("directory_entry::refresh", entry.path(),
             [&](std::error_code& err) { entry.refresh(err); });
}

const fs::path& DirectoryEntry::path() const noexcept
{
    return entry.path();
}

// Every type query rests on the entry's status or symlink status, and is named after it.
#define KESTROVIA_ENTRY_QUERY(type, query, basis)                                                  \
    type DirectoryEntry::query(std::error_code& err) const                                         \
    {                                                                                              \
        return entry.query(err);                                                                   \
    }                                                                                              \
    type DirectoryEntry::query() const                                                             \
    {                                                                                              \
        return or_throw("directory_entry::" basis, entry.path(),                                   \
                        [this](std::error_code& err) { return entry.query(err); });                \
    }

KESTROVIA_ENTRY_QUERY(bool, exists, "status")
KESTROVIA_ENTRY_QUERY(bool, is_block_file, "status")
KESTROVIA_ENTRY_QUERY(bool, is_character_file, "status")
KESTROVIA_ENTRY_QUERY(bool, is_directory, "status")
KESTROVIA_ENTRY_QUERY(bool, is_fifo, "status")
KESTROVIA_ENTRY_QUERY(bool, is_other, "status")
KESTROVIA_ENTRY_QUERY(bool, is_regular_file, "status")
KESTROVIA_ENTRY_QUERY(bool, is_socket, "status")
KESTROVIA_ENTRY_QUERY(bool, is_symlink, "symlink_status")
KESTROVIA_ENTRY_QUERY(std::uintmax_t, file_size, "file_size")
KESTROVIA_ENTRY_QUERY(std::uintmax_t, hard_link_count, "hard_link_count")
KESTROVIA_ENTRY_QUERY(fs::file_time_type, last_write_time, "last_write_time")
KESTROVIA_ENTRY_QUERY(fs::file_status, status, "status")
KESTROVIA_ENTRY_QUERY(fs::file_status, symlink_status, "symlink_status")
#undef KESTROVIA_ENTRY_QUERY

bool DirectoryEntry::operator==(const DirectoryEntry& other) const noexcept
{
    return entry.path() == other.entry.path();
}

DirIterator::DirIterator(const fs::path& path, std::error_code& err)
    : self{path / "."}, parent{path / ".."}, iter{path, err}
{
}

bool DirIterator::hasNext() const
{
    return self || parent || iter != fs::directory_iterator{};
}

const DirectoryEntry& DirIterator::next()
{
    // The entries for "." and ".." come first; their status is read at once, and a failure to
    // read it leaves an entry without cached attributes rather than ending the listing.
    for (auto* special : {&self, &parent})
    {
        if (!*special)
            continue;
        std::error_code ignored;
        entry.assign(**special, ignored);
        special->reset();
        return entry;
    }

    entry = DirectoryEntry{*iter};
    or_throw("directory_iterator::operator++", entry.path(),
             [this](std::error_code& err) { iter.increment(err); });
    return entry;
}

RecursiveDirIterator::RecursiveDirIterator(const fs::path& path, std::error_code& err)
    : iter{path, err}
{
}

bool RecursiveDirIterator::hasNext() const
{
    return iter != fs::recursive_directory_iterator{};
}

const DirectoryEntry& RecursiveDirIterator::next()
{
    entry = DirectoryEntry{*iter};
    or_throw("recursive_directory_iterator::operator++", entry.path(),
             [this](std::error_code& err) { iter.increment(err); });
    return entry;
}
} // namespace kestrovia
