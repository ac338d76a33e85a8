// Carries bytes between the user's terminal and one SSH channel while an interactive shell or
// command runs: one pass of input, one pass of output, and the end of the session.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

#include <string>

namespace kestrovia
{
class Console : private DisabledCopyMove
{
public:
    virtual ~Console() = default;

    // Called repeatedly on the thread that pumps input; returns after one pass, or when finish
    // has been called on the other thread.
    virtual void forward_input() = 0;
    // Called repeatedly on the output thread.
    virtual void forward_output() = 0;
    // Called once by the output thread when the channel has closed or reached its end: puts the
    // terminal back as it was and releases a blocked forward_input.
    virtual void finish() = 0;
    virtual void prepare() = 0;
    // Why the output could not be written where it goes (a full disk, say), or empty. The
    // console then ends the session: what the command still writes would be lost, and the run
    // must not pass for a success.
    virtual std::string output_failure() const { return {}; }
};
} // namespace kestrovia
