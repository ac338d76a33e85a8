// Where the specs find their programs, and how paths are written into confinement profiles.
#pragma once

#include <QString>

#include <optional>

namespace kestrovia::detail
{
// The directory of the running executable.
QString application_directory();

// What a confinement profile says about the daemon's package: its root directory when the daemon
// runs from its tolv package (none otherwise), and the label of the peer allowed to signal.
struct PackageProfileValues
{
    std::optional<QString> root;
    QString signal_peer;
};
PackageProfileValues package_profile_values();

// The path as one quoted AppArmor path: quotes, backslashes and glob characters escaped, and
// control characters written in octal, so that a folder name can never add a rule of its own.
// `glob_suffix` is appended inside the quotes unescaped.
QString apparmor_quoted(const QString& path, const QString& glob_suffix = {});
} // namespace kestrovia::detail
