// The daemon's restart after a change of its settings when nothing else restarts it: the
// process, stopped in order, runs its own program again with the same arguments.
#pragma once

#include <string>
#include <vector>

namespace kestrovia::daemon
{
// Whether a service manager supervises this process and restarts it when it ends with the
// settings-changed code: it runs as a notifying service, or as the main process of a unit (its
// invocation is named and its parent is a service manager).
bool supervised_by_service_manager();

// Runs this process's program again, as the same process, with `arguments` (the program's name
// first) and the same environment; no descriptor but the standard three is handed on and no
// signal stays blocked. Returns only when that fails, with a std::system_error.
[[noreturn]] void restart_in_place(const std::vector<std::string>& arguments);
} // namespace kestrovia::daemon
