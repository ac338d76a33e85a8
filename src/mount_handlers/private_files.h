// The native mounts' own folders and files, which nobody but the daemon may enter or read: made
// with their mode from the start, and reached only through the folder's descriptor, so that a
// link planted at one of them never leads a write or a read elsewhere.
#pragma once

#include <kestrovia/utils/unique_fd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kestrovia
{
// The system's text for the error number and the number, "<text>(<number>)", as the mount
// handlers' messages give a failed call's reason.
std::string system_error_text(int error);

// Makes the folder, and the levels above it that are missing, owner-only as they are made (the
// creation mask can only take bits away, and those are given back), and opens it. Its last level
// is never a link nor anyone else's, and it is made owner-only when it was wider. Throws
// std::runtime_error "unable to create directory '<path>'".
utils::UniqueFd make_private_folder(const std::filesystem::path& path);

// The whole content of the regular file `name` in the folder, never read through a link;
// nothing when there is no such entry. Throws std::runtime_error when something else stands
// there or it cannot be read; `shown` names the file in the message.
std::optional<std::string> read_private_file(int folder, const std::string& name,
                                             const std::filesystem::path& shown);

// Writes the bytes to a new owner-only file in the folder and puts it in place of `name` in one
// step: replacing what is there, or only when nothing is (false when something was). Nobody
// ever sees a partial file, and the bytes are never readable by another account. Throws
// std::runtime_error naming `shown`.
bool write_private_file(int folder, const std::string& name, const std::string& bytes, bool replace,
                        const std::filesystem::path& shown);
} // namespace kestrovia
