// The two ways a migration of Hyper-V instances to the HCS backend fails: one instance could not
// be moved (the run goes on), or the HCS store may be left inconsistent (the run stops at once).
#pragma once

#include <stdexcept>

namespace kestrovia::hyperv
{
struct InstanceMigrationError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct MigrationAbortError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};
} // namespace kestrovia::hyperv
