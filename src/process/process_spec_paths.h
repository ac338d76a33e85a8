// Where the specs find their programs, and how paths are written into confinement profiles.
#pragma once

#include <QString>

namespace kestrovia::detail
{
// The directory of the running executable.
QString application_directory();

// The path as one quoted AppArmor path: quotes, backslashes and glob characters escaped, and
// control characters written in octal, so that a folder name can never add a rule of its own.
// `glob_suffix` is appended inside the quotes unescaped.
QString apparmor_quoted(const QString& path, const QString& glob_suffix = {});
} // namespace kestrovia::detail
