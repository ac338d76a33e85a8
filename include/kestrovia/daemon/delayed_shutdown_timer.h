// A stop that waits: announces the coming poweroff to the users of the instance, counts down
// minute by minute, then stops the instance's mounts and shuts it down gracefully. Destroying a
// timer that still counts cancels the shutdown and tells the users so.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/virtual_machine.h>

#include <QObject>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kestrovia
{
// What the delayed stops of one instance tell its users (the countdown, the cancellation, the
// poweroff), sent over SSH by the thread pool one message after another in the order they were
// posted: a busy or unreachable guest holds up no thread but the sender's. One per instance,
// shared by its successive countdowns, so that no message overtakes one posted before it.
class ShutdownMessages : public std::enable_shared_from_this<ShutdownMessages>,
                         private DisabledCopyMove
{
public:
    explicit ShutdownMessages(std::shared_ptr<VirtualMachine> vm);

    // Queues the command behind those posted before it and returns at once; false, queueing
    // nothing, once closed.
    bool post(std::string command);
    // Returns once every message posted before has been sent (or has failed, which is logged) or
    // was dropped: sends them on the calling thread, or waits for the one in flight.
    void flush();
    // Drops what waits; nothing is sent afterwards but a message already in flight.
    void close();
    // Whether no message is in flight.
    bool idle() const;
    bool is_closed() const;

private:
    // Sends the queued messages in order; without `wait`, leaves them to the thread that sends
    // already.
    void send_queued(bool wait);

    const std::shared_ptr<VirtualMachine> vm;
    mutable std::mutex mutex;
    std::condition_variable message_sent;
    std::deque<std::string> queued;
    bool sending{false};
    bool closed{false};
};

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
    // that is off or stopped. A refused shutdown reaches the caller. With `messages`, the
    // announcement goes after those posted there before and has reached the guest before the
    // shutdown.
    static void shutdown_at_once(VirtualMachine& vm, const ShutdownCallback& before,
                                 ShutdownMessages* messages = nullptr);

    // The messages to the users are posted there rather than sent on the timer's thread; before
    // the shutdown of its own (without a runner), the timer waits for them.
    void send_messages_through(std::shared_ptr<ShutdownMessages> sender)
    {
        messages = std::move(sender);
    }

    // Called with the instance's name at the end of the countdown in place of the callback and
    // the shutdown: it shuts the instance down away from the timer's thread, which does not wait,
    // once it has flushed the messages (the poweroff's was posted right before the call).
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
    void tell_users(const std::string& command);
    void shutdown_now();
    void set_state(VirtualMachine::State state);

    QTimer shutdown_timer;
    VirtualMachine* vm;
    ShutdownCallback shutdown_callback;
    ShutdownRunner shutdown_runner;
    std::shared_ptr<ShutdownMessages> messages;
    std::chrono::milliseconds time_remaining{0};
    const std::chrono::milliseconds minute;
};
} // namespace kestrovia
