// Turns the signals that ask the daemon to stop into a call on its event loop: the handler only
// writes the signal's number to a pipe, and a socket notifier on the loop's thread reads it and
// calls back there, where it is safe to touch Qt. The previous handlers come back on destruction.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

#include <QSocketNotifier>

#include <csignal>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace kestrovia::daemon
{
class QuitSignalNotifier : private DisabledCopyMove
{
public:
    // `on_signal` runs on the thread that made this object, once per signal received, while
    // that thread's event loop turns (or processes events). One object at a time per process.
    QuitSignalNotifier(std::initializer_list<int> handled_signals,
                       std::function<void(int)> on_signal);
    ~QuitSignalNotifier();

private:
    void read_signals();

    int read_end{-1};
    std::vector<std::pair<int, struct sigaction>> previous_actions;
    std::function<void(int)> on_signal;
    std::unique_ptr<QSocketNotifier> notifier;
};
} // namespace kestrovia::daemon
