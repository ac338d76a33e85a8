#include "daemon_calls.h"
#include "daemon_status.h"
#include "mount_requests.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/mount_handler.h>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";
} // namespace

grpc::Status Daemon::shutdown_vm(VirtualMachine& vm, std::chrono::milliseconds delay)
{
    const auto name = vm.vm_name();
    // A timer that still counts announces its cancellation as it goes.
    tables.delayed_shutdowns.erase(name);

    auto timer = std::make_unique<DelayedShutdownTimer>(
        vm, [this](const std::string& instance) { stop_backend_unmanaged_mounts(instance); });
    // The users' messages go from the pool, so that a guest slow to answer SSH holds up no
    // request.
    auto messages = shutdown_messages_for(name);
    timer->send_messages_through(messages);
    // The end of the countdown waits for the guest on a worker, in the instance's turn.
    timer->hand_shutdown_to(
        [this, messages](const std::string& instance)
        {
            in_turn({instance},
                    [this, instance, messages](const TurnPtr& turn)
                    {
                        const auto found = tables.operative_instances.find(instance);
                        if (found == tables.operative_instances.end())
                            return end_turn(turn);
                        run_turn_work(
                            turn, nullptr, failures::internal,
                            [vm = found->second, mounts = instance_dependent_mounts(instance),
                             messages]() -> AsyncOperationStatus
                            {
                                try
                                {
                                    // The poweroff's announcement reaches the guest first.
                                    if (messages)
                                        messages->flush();
                                    stop_mounts(vm->vm_name(), mounts);
                                    vm->shutdown(VirtualMachine::ShutdownPolicy::Powerdown);
                                }
                                catch (const std::exception& e)
                                {
                                    logging::log_error(vm->vm_name(), "Delayed shutdown failed: {}",
                                                       e.what());
                                }
                                return {grpc::Status::OK, nullptr};
                            });
                    });
        });
    auto* raw = timer.get();
    tables.delayed_shutdowns[name] = std::move(timer);
    connect(
        raw, &DelayedShutdownTimer::finished, raw,
        [this, name, raw]
        {
            // The timer is still delivering this signal: it goes once that is over.
            const auto found = tables.delayed_shutdowns.find(name);
            if (found == tables.delayed_shutdowns.end() || found->second.get() != raw)
                return;
            found->second.release()->deleteLater();
            tables.delayed_shutdowns.erase(found);
        },
        Qt::DirectConnection);

    raw->start(delay);
    return grpc::Status::OK;
}

grpc::Status Daemon::cancel_delayed_shutdown(VirtualMachine& vm)
{
    const auto& name = vm.vm_name();
    const auto found = tables.delayed_shutdowns.find(name);
    if (found == tables.delayed_shutdowns.end())
        logging::log_debug(category, "no delayed shutdown to cancel on instance \"{}\"", name);
    else
        tables.delayed_shutdowns.erase(found);
    return grpc::Status::OK;
}

void Daemon::stop_backend_unmanaged_mounts(const std::string& name)
{
    stop_mounts(name, instance_dependent_mounts(name));
}

std::shared_ptr<ShutdownMessages> Daemon::shutdown_messages_for(const std::string& name)
{
    // Those of a deleted instance are closed: the name may stand for another instance since.
    const auto found = tables.shutdown_messages.find(name);
    if (found != tables.shutdown_messages.end() && !found->second->is_closed())
        return found->second;
    const auto vm = tables.operative_instances.find(name);
    if (vm == tables.operative_instances.end())
        return nullptr;
    return tables.shutdown_messages[name] = std::make_shared<ShutdownMessages>(vm->second);
}

void Daemon::close_shutdown_messages(const std::string& name)
{
    // They hold the instance object: they leave the table at once unless a message is still in
    // flight, which the daemon's end then waits for.
    const auto found = tables.shutdown_messages.find(name);
    if (found == tables.shutdown_messages.end())
        return;
    found->second->close();
    if (found->second->idle())
        tables.shutdown_messages.erase(found);
}
} // namespace kestrovia
