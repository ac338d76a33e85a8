// Keeping a state file that does not read: it moves (or is copied) aside as "<file>.corrupt", or
// "<file>.corrupt.N" when an earlier one is kept already, so that whoever mends it by hand finds
// every bad version.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestrovia::utils
{
// The first of "<file>.corrupt", "<file>.corrupt.1", ... that does not exist yet.
std::filesystem::path corrupt_file_path(const std::filesystem::path& file);
// Renames the file to its corrupt name and returns that name.
std::filesystem::path move_corrupt_file_aside(const std::filesystem::path& file);
// Copies the file to its corrupt name, leaving it in place, and returns that name.
std::filesystem::path copy_corrupt_file_aside(const std::filesystem::path& file);
// What stands at `file` in words ("a folder", "a symbolic link", ...) when it is there but is not
// a regular file; nothing for a regular file or none at all.
std::optional<std::string> irregular_entry_kind(const std::filesystem::file_status& status);
// A state file is never read or written through a symbolic link, nor is a folder (or a socket, a
// pipe, a device) read as one: such an entry in its place is moved aside (the entry itself, never
// what a link points to) and logged under `category`, and the caller goes on as if there were no
// file. True when something was moved.
bool move_aside_unless_regular_file(const std::filesystem::path& file, const std::string& category);
} // namespace kestrovia::utils
