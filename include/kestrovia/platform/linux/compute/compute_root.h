// Where the Linux compute service keeps what outlives one run of the daemon: compute-system
// records, grants, the network registry.
#pragma once

#include <filesystem>

namespace kestrovia::hyperv
{
// KESTROVIA_COMPUTE_ROOT when set, else /var/lib/kestrovia/compute; read on every call, so that
// a test can point each case at a folder of its own. Created (mode 0700) when missing; throws
// std::filesystem::filesystem_error when it cannot be.
std::filesystem::path compute_root();
} // namespace kestrovia::hyperv
