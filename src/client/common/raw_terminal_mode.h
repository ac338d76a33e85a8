// Raw mode on one terminal for as long as an interactive session runs. The mode the terminal
// had is put back however the session ends: by restore(), by destruction, at process exit, or
// when a signal that ends the process arrives (the signal is then delivered as before).
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

namespace kestrovia
{
class RawTerminalMode : private DisabledCopyMove
{
public:
    // Does nothing when the descriptor is not a terminal. One at a time per process.
    explicit RawTerminalMode(int fd);
    ~RawTerminalMode();

    // Idempotent.
    void restore() noexcept;
    bool active() const noexcept;

private:
    bool engaged{false};
};
} // namespace kestrovia
