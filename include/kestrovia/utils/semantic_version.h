// Ordering of version texts by Semantic Versioning 2.0.0 precedence (the release check, the
// guest's sshfs version).
#pragma once

#include <string_view>

namespace kestrovia
{
// -1, 0 or 1 as first is older than, as old as or newer than second. Build metadata is ignored.
// Throws std::invalid_argument carrying the offending text when either is not a valid version
// (the first is checked first).
int compare_versions(std::string_view first, std::string_view second);
} // namespace kestrovia
