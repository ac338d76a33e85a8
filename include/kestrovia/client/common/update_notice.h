// The notice that commands and formatters print when the daemon reports a newer release.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>

#include <string>

namespace kestrovia::cmd
{
// True when the daemon named a version.
bool update_available(const UpdateInfo& update_info);

// The title, the description and the address, framed above and below by a row of '#' as wide as
// the longest line (at least 50).
std::string update_notice(const UpdateInfo& update_info);
} // namespace kestrovia::cmd
