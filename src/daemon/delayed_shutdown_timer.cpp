#include <kestrovia/daemon/delayed_shutdown_timer.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/ssh/ssh_exception.h>
#include <kestrovia/utils/hand_over.h>
#include <kestrovia/utils/shell_escape.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/utils/validation.h>

#include <QThreadPool>
#include <fmt/format.h>

#include <memory>

namespace kestrovia
{
namespace
{
using State = VirtualMachine::State;
using std::chrono::milliseconds;

constexpr auto poweroff_now = "wall The system is going down for poweroff now";
constexpr auto cancellation = "wall The system shutdown has been cancelled";

const char* plural(long long count)
{
    return count == 1 ? "" : "s";
}

// The announcement as the users' terminals show it. A name that passed the host-name check
// holds nothing the guest's shell would act on inside the double quotes; any other name is
// handed over as one literal word.
std::string countdown_command(long long minutes, const std::string& name)
{
    const auto message = fmt::format("The system is going down for poweroff in {} minute{}, use "
                                     "'kestrovia stop --cancel {}' to cancel the shutdown.",
                                     minutes, plural(minutes), name);
    if (utils::matches_hostname_pattern(name))
        return fmt::format("wall \"{}\"", message);
    return fmt::format("wall {}", utils::shell_escape(message));
}

void broadcast(VirtualMachine& vm, const std::string& command)
{
    try
    {
        vm.ssh_exec(command, false);
    }
    catch (const SSHException& e)
    {
        logging::log_info(vm.vm_name(), "Could not broadcast shutdown message in VM: {}", e.what());
    }
}

bool off_or_stopped(VirtualMachine& vm)
{
    return is_off_or_stopped(vm.state());
}
} // namespace

ShutdownMessages::ShutdownMessages(std::shared_ptr<VirtualMachine> vm) : vm{std::move(vm)} {}

bool ShutdownMessages::post(std::string command)
{
    {
        std::lock_guard lock{mutex};
        if (closed)
            return false;
        queued.push_back(std::move(command));
    }
    QThreadPool::globalInstance()->start(
        hand_over::carried([self = shared_from_this()] { self->send_queued(false); }));
    return true;
}

void ShutdownMessages::flush()
{
    send_queued(true);
}

void ShutdownMessages::close()
{
    std::lock_guard lock{mutex};
    closed = true;
    queued.clear();
}

bool ShutdownMessages::idle() const
{
    std::lock_guard lock{mutex};
    return !sending;
}

bool ShutdownMessages::is_closed() const
{
    std::lock_guard lock{mutex};
    return closed;
}

void ShutdownMessages::send_queued(bool wait)
{
    std::unique_lock lock{mutex};
    for (;;)
    {
        // One message in flight at a time keeps them in order.
        if (sending)
        {
            if (!wait)
                return;
            message_sent.wait(lock);
            continue;
        }
        if (closed || queued.empty())
            return;
        const auto command = std::move(queued.front());
        queued.pop_front();
        sending = true;
        lock.unlock();
        top_catch_all(vm->vm_name(), [&] { broadcast(*vm, command); });
        lock.lock();
        sending = false;
        message_sent.notify_all();
    }
}

void DelayedShutdownTimer::shutdown_at_once(VirtualMachine& vm, const ShutdownCallback& before,
                                            ShutdownMessages* messages)
{
    if (off_or_stopped(vm))
        return;
    if (messages)
    {
        messages->post(poweroff_now);
        messages->flush();
    }
    else
    {
        broadcast(vm, poweroff_now);
    }
    before(vm.vm_name());
    vm.shutdown(VirtualMachine::ShutdownPolicy::Powerdown);
}

DelayedShutdownTimer::DelayedShutdownTimer(VirtualMachine& vm, ShutdownCallback shutdown_callback,
                                           milliseconds minute)
    : vm{&vm}, shutdown_callback{std::move(shutdown_callback)}, minute{minute}
{
}

DelayedShutdownTimer::~DelayedShutdownTimer()
{
    // A timer that has finished may go after its instance: it touches the instance only while
    // it still counts.
    if (!shutdown_timer.isActive())
        return;
    top_catch_all(vm->vm_name(),
                  [this]
                  {
                      shutdown_timer.stop();
                      logging::log_info(vm->vm_name(), "Cancelling delayed shutdown");
                      set_state(State::running);
                      tell_users(cancellation);
                  });
}

void DelayedShutdownTimer::start(milliseconds delay)
{
    if (off_or_stopped(*vm))
        return;

    if (delay < milliseconds{1})
    {
        inform_users(milliseconds{0});
        shutdown_now();
        return;
    }

    const auto minutes = delay / minute;
    logging::log_info(vm->vm_name(), "Shutdown request delayed for {} minute{}", minutes,
                      plural(minutes));
    inform_users(delay);
    time_remaining = delay;

    auto counter = std::make_shared<int>(1);
    connect(&shutdown_timer, &QTimer::timeout, this,
            [this, delay, counter]
            {
                // A tick runs in the event loop: nothing it meets may leave it.
                top_catch_all(vm->vm_name(), [&] { tick(delay, *counter); });
            });
    set_state(State::delayed_shutdown);
    shutdown_timer.start(std::min(delay, minute));
}

std::chrono::seconds DelayedShutdownTimer::get_time_remaining() const
{
    return std::chrono::seconds{time_remaining / minute * 60};
}

void DelayedShutdownTimer::tick(milliseconds delay, int& counter)
{
    time_remaining = delay - counter * minute;
    if (time_remaining <= 5 * minute || time_remaining % (5 * minute) == milliseconds{0})
        inform_users(time_remaining);

    if (counter * minute < delay)
    {
        ++counter;
        return;
    }

    shutdown_timer.stop();
    if (shutdown_runner)
    {
        shutdown_runner(vm->vm_name());
        emit finished();
        return;
    }
    try
    {
        shutdown_now();
    }
    catch (const std::exception& e)
    {
        // The instance refused (it was suspended meanwhile, say): the countdown is over all the
        // same, so the timer leaves the daemon's table rather than waiting there for ever.
        logging::log_error(vm->vm_name(), "Delayed shutdown failed: {}", e.what());
        emit finished();
    }
}

void DelayedShutdownTimer::inform_users(milliseconds time_left)
{
    if (time_left <= milliseconds{0})
        tell_users(poweroff_now);
    else
        tell_users(countdown_command(time_left / minute, vm->vm_name()));
}

void DelayedShutdownTimer::tell_users(const std::string& command)
{
    // A deleted instance's timer is gone before its messages close, so closed messages mean the
    // daemon is going down: the cancellation of a countdown that it leaves running is told at
    // once, as the instance keeps running.
    if (!messages || !messages->post(command))
        broadcast(*vm, command);
}

void DelayedShutdownTimer::shutdown_now()
{
    // The users learn of the poweroff before it comes.
    if (messages)
        messages->flush();
    shutdown_callback(vm->vm_name());
    vm->shutdown(VirtualMachine::ShutdownPolicy::Powerdown);
    emit finished();
}

void DelayedShutdownTimer::set_state(State state)
{
    vm->change_state(state);
}
} // namespace kestrovia
