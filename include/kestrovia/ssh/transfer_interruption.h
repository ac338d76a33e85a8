// The end a user asks of a copy (Ctrl-C, a hang-up, a kill's SIGTERM) as a request to stop
// rather than a sudden end: while a TransferInterruption lives, the first SIGINT, SIGTERM or
// SIGHUP only notes itself, and the copies under way stop at their next step and remove what
// they wrote beside their targets. A second one ends the program at once, as the signal would.
#pragma once

namespace kestrovia
{
class TransferInterruption
{
public:
    // On the thread that copies, which no longer sees these signals itself (so its waits are
    // never cut short); a thread of its own takes them. One at a time in the process.
    TransferInterruption();
    // Gives the signals back to what handled them before; one that came meanwhile is noted.
    ~TransferInterruption();
    TransferInterruption(const TransferInterruption&) = delete;
    TransferInterruption& operator=(const TransferInterruption&) = delete;

    // The signal that asked the copies to stop, or 0.
    static int requested() noexcept;
    // Ends the program by the signal that asked it to stop, as the signal would have, once the
    // copies have cleaned up; nothing when none came.
    static void end_as_requested();
};
} // namespace kestrovia
