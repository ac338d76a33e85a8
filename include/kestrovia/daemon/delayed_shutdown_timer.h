// A stop that waits: announces the coming poweroff to the users of the instance, counts down
// minute by minute, then stops the instance's mounts and shuts it down gracefully. Destroying a
// timer that still counts cancels the shutdown and tells the users so.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/virtual_machine.h>

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <string>

namespace kestrovia
{
class DelayedShutdownTimer : public QObject, private DisabledCopyMove
{
    Q_OBJECT
public:
    // Called with the instance's name just before the shutdown.
    using ShutdownCallback = std::function<void(const std::string&)>;

    // `minute` is the length of one step of the countdown; anything but a minute is for tests.
    DelayedShutdownTimer(VirtualMachine& vm, ShutdownCallback shutdown_callback,
                         std::chrono::milliseconds minute = std::chrono::minutes{1});
    ~DelayedShutdownTimer() override;

    // Counts down from `delay`, or shuts down at once when it is under a millisecond; does
    // nothing for an instance that is off or stopped. On the immediate path a refused shutdown
    // reaches the caller.
    void start(std::chrono::milliseconds delay);

    // The stop without a delay, from any thread: announces the poweroff, calls `before` and
    // shuts the instance down gracefully, waiting for it to go off; does nothing for an instance
    // that is off or stopped. A refused shutdown reaches the caller.
    static void shutdown_at_once(VirtualMachine& vm, const ShutdownCallback& before);

    // Called with the instance's name at the end of the countdown in place of the callback and
    // the shutdown: it shuts the instance down away from the timer's thread, which does not wait.
    using ShutdownRunner = std::function<void(const std::string&)>;
    void hand_shutdown_to(ShutdownRunner runner) { shutdown_runner = std::move(runner); }

    // The whole minutes left, in seconds; changes only as the countdown ticks.
    std::chrono::seconds get_time_remaining() const;

signals:
    // Right after the shutdown was asked for at the end of the countdown (also when the
    // instance refused it, which is logged: the countdown is over either way).
    void finished();

private:
    void tick(std::chrono::milliseconds delay, int& counter);
    void inform_users(std::chrono::milliseconds time_left);
    void shutdown_now();
    void set_state(VirtualMachine::State state);

    QTimer shutdown_timer;
    VirtualMachine* vm;
    ShutdownCallback shutdown_callback;
    ShutdownRunner shutdown_runner;
    std::chrono::milliseconds time_remaining{0};
    const std::chrono::milliseconds minute;
};
} // namespace kestrovia
