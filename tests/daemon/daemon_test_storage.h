// The storage root of the daemon tests: one temporary folder for the whole test program, named
// by KESTROVIA_STORAGE (the daemon settings file path is fixed at its first use in a process).
#pragma once

#include <filesystem>

namespace kestrovia::test
{
const std::filesystem::path& daemon_test_storage();
// Removes everything below the storage root.
void clear_daemon_test_storage();
} // namespace kestrovia::test
