#include <kestrovia/daemon/daemon.h>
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
    delayed_shutdowns.erase(name);

    auto timer = std::make_unique<DelayedShutdownTimer>(
        vm, [this](const std::string& instance) { stop_backend_unmanaged_mounts(instance); });
    // The end of the countdown waits for the guest on a worker, in the instance's turn.
    timer->hand_shutdown_to(
        [this](const std::string& instance)
        {
            in_turn({instance},
                    [this, instance](const TurnPtr& turn)
                    {
                        const auto found = operative_instances.find(instance);
                        if (found == operative_instances.end())
                            return end_turn(turn);
                        run_turn_work(
                            turn, nullptr,
                            [vm = found->second,
                             mounts = instance_dependent_mounts(instance)]() -> AsyncOperationStatus
                            {
                                try
                                {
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
    delayed_shutdowns[name] = std::move(timer);
    connect(
        raw, &DelayedShutdownTimer::finished, raw,
        [this, name, raw]
        {
            // The timer is still delivering this signal: it goes once that is over.
            const auto found = delayed_shutdowns.find(name);
            if (found == delayed_shutdowns.end() || found->second.get() != raw)
                return;
            found->second.release()->deleteLater();
            delayed_shutdowns.erase(found);
        },
        Qt::DirectConnection);

    raw->start(delay);
    return grpc::Status::OK;
}

grpc::Status Daemon::cancel_delayed_shutdown(VirtualMachine& vm)
{
    const auto& name = vm.vm_name();
    const auto found = delayed_shutdowns.find(name);
    if (found == delayed_shutdowns.end())
        logging::log_debug(category, "no delayed shutdown to cancel on instance \"{}\"", name);
    else
        delayed_shutdowns.erase(found);
    return grpc::Status::OK;
}

void Daemon::stop_backend_unmanaged_mounts(const std::string& name)
{
    stop_mounts(name, instance_dependent_mounts(name));
}
} // namespace kestrovia
