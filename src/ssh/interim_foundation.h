// The few foundation services that this library needs before the shared utilities provide them.
// Each has the meaning of the foundation service it stands for and goes once that one exists.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kestrovia::interim
{
// Shuts a socket down both ways; a socket that is not connected is no failure. Throws
// std::system_error "Failed to shutdown socket" otherwise.
void shutdown_socket(int fd);
// Writes a file that did not exist, with the given mode from its creation: the content goes to
// a temporary file beside it, which is linked into place only when complete, so the file is
// never seen partly written and an existing file is never replaced. False on any failure.
bool write_new_file(const std::filesystem::path& file, std::string_view content, mode_t mode);
// Sets the permission bits (rwx of owner, group and others) of a file or directory; a symbolic
// link is never followed. True when it worked.
bool set_permissions(const std::filesystem::path& path, unsigned permissions, bool inherit);
} // namespace kestrovia::interim
