// Writes a file that must not exist yet, with its mode set from the moment it exists: the
// content goes to a temporary file beside it, which is linked into place only when complete, so
// the file is never seen partly written and an existing file is never replaced.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace kestrovia
{
// False on any failure, an existing file included.
bool write_new_file(const std::filesystem::path& file, std::string_view content, mode_t mode);
} // namespace kestrovia
