// The few foundation services that this library needs before the shared utilities provide them.
// Each has the meaning of the foundation service it stands for and goes once that one exists.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kestrovia::interim
{
// The application's configuration directory (the standard location of that kind).
std::string app_config_location();
// Shuts a socket down both ways; a socket that is not connected is no failure. Throws
// std::system_error "Failed to shutdown socket" otherwise.
void shutdown_socket(int fd);
// Writes a file that did not exist, with the given mode from its creation: the content goes to
// a temporary file beside it, which is linked into place only when complete, so the file is
// never seen partly written and an existing file is never replaced. False on any failure.
bool write_new_file(const std::filesystem::path& file, std::string_view content, mode_t mode);
} // namespace kestrovia::interim
