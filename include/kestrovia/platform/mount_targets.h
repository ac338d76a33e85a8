// Where a host folder is mounted inside an instance, and where it must never be.
#pragma once

#include <QString>

namespace kestrovia::utils
{
// The instance user's home directory.
inline constexpr auto instance_home = "/home/orlena";

// "/home/orlena/<last element of the absolute, tidied source>", or empty for an empty source or
// a root. Throws std::filesystem::filesystem_error when the source cannot be made absolute.
QString default_mount_target(const QString& source);

// The target with a leading "~" or "~/" taken as the instance home, a relative target put under
// it, tidied, with '/' separators.
QString resolved_mount_target(const QString& target);

// True for the root, /dev, /proc and /sys and anything below them, /etc, /usr, /bin, /lib,
// /boot, /var and /root themselves, /home and /home/orlena (slashes may be doubled or trailing).
// The target is taken as it is: tidy it first (resolved_mount_target).
bool is_forbidden_mount_target(const QString& target);
} // namespace kestrovia::utils
