// Child processes as one group each: a child leads a process group of its own and dies with the
// thread that forked it (the kernel binds the death signal to that thread, not to the process),
// and the whole group is signalled as one. This is how the daemon makes sure that what it starts
// does not outlive it; a child that must outlive the thread that asks for it is forked on a thread
// that lives as long as the process (see ProcessFactory).
#pragma once

#include <cstdint>
#include <sys/types.h>

class QProcess;

namespace kestrovia::utils
{
// Runs in a freshly forked child before it executes its program, so it does only
// async-signal-safe calls: the child becomes the leader of a new process group and asks for
// SIGKILL when its parent thread ends. If the parent is already gone, the child exits at once.
void lead_own_process_group(pid_t parent) noexcept;

// Sends the signal to the process group led by `leader`. Never signals a group for an identifier
// of 1 or less, which would mean the caller's own group (0), every process (-1) or init.
// Returns 0 on success, else the errno value.
int signal_process_group(std::int64_t leader, int signal) noexcept;

// Makes every child that `process` starts from now on lead its own group (see above).
void start_in_own_process_group(QProcess& process);
} // namespace kestrovia::utils
