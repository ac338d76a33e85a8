#include "lifecycle_requests.h"

#include "client_logger.h"
#include "daemon_calls.h"
#include "daemon_status.h"
#include "instance_readiness.h"
#include "legacy_driver_notice.h"
#include "mount_requests.h"

#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/daemon/daemon_settings.h>
#include <kestrovia/daemon/delayed_shutdown_timer.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/mount_handler.h>
#include <kestrovia/rpc/error_list.h>
#include <kestrovia/rpc/status_details.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/settled_state.h>
#include <kestrovia/ssh/instance_commands.h>
#include <kestrovia/ssh/ssh_process.h>
#include <kestrovia/utils/fault_point.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/virtual_machine_exceptions.h>
#include <kestrovia/vm_factory.h>
#include <kestrovia/vm_specs.h>

#include <fmt/format.h>

namespace kestrovia
{
namespace
{
using State = VirtualMachine::State;

constexpr auto category = "daemon";
constexpr std::chrono::seconds default_timeout{300};

// A start names no text for the names it cannot use: it reports them in its own details.
const SelectionPolicy start_policy{{grpc::StatusCode::OK, std::nullopt},
                                   {grpc::StatusCode::ABORTED, std::nullopt},
                                   {grpc::StatusCode::ABORTED, std::nullopt}};

std::chrono::seconds timeout_of(std::int32_t seconds)
{
    return seconds > 0 ? std::chrono::seconds{seconds} : default_timeout;
}

// What the worker of a stop or reboot needs of the tables: the instance, the mounts to stop
// (before it goes down, or once a forced stop has powered it off) and the messages its users are
// to get before it goes down.
struct GoingDown
{
    std::shared_ptr<VirtualMachine> vm;
    std::vector<std::pair<std::string, std::shared_ptr<MountHandler>>> mounts;
    std::shared_ptr<ShutdownMessages> messages;
};

// Starts the instance and passes on as warnings what it reports of its start (a saved state given
// up for a cold boot), also when the start then fails. A client that asked for warnings has them
// through the call's log already.
void start_telling_client(VirtualMachine& vm, std::int32_t verbosity,
                          ServerStream<StartReply, StartRequest>* server)
{
    std::vector<std::string> notices;
    const auto tell = [&]
    {
        if (verbosity >= static_cast<std::int32_t>(logging::Level::warning))
            return;
        for (const auto& notice : notices)
        {
            StartReply reply;
            reply.set_log_line(
                logging::client_log_line(logging::Level::warning, vm.vm_name(), notice));
            server->Write(reply);
        }
    };
    try
    {
        vm.start_and_report(notices);
    }
    catch (...)
    {
        tell();
        throw;
    }
    tell();
}
} // namespace

LifecycleRequests::LifecycleRequests(DaemonTables& tables, const DaemonConfig& config,
                                     RequestRunner& runner, InstanceReadiness& readiness,
                                     MountRequests& mounts)
    : tables{tables}, config{config}, runner{runner}, readiness{readiness}, mount_requests{mounts}
{
}

// The reboot is asked of the guest itself. Stopping its SSH server first keeps the daemon from
// reconnecting to a guest that is about to go down; a guest that drops the connection while it
// reboots has done what was asked.
grpc::Status ssh_reboot(VirtualMachine& vm)
{
    try
    {
        vm.ssh_exec("sudo systemctl stop ssh", false);
    }
    catch (const SSHExecFailure&)
    {
    }

    try
    {
        vm.ssh_exec("sudo reboot", false);
    }
    catch (const SSHExecFailure& e)
    {
        return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION,
                            fmt::format("Reboot command exited with code {}", e.exit_code),
                            e.what()};
    }
    catch (const ExitlessSSHProcessException&)
    {
    }
    return grpc::Status::OK;
}

// The reboot of an instance, on a worker; a delayed shutdown of it was cancelled before.
grpc::Status reboot_vm(VirtualMachine& vm)
{
    const auto& name = vm.vm_name();
    const auto state = vm.current_state();
    if (is_running(state))
    {
        logging::log_debug(category, "Rebooting {}", name);
        return ssh_reboot(vm);
    }
    if (state == State::unknown)
        return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION,
                            fmt::format("Instance '{0}' is already running, but in an unknown "
                                        "state.\nTry to stop and start it instead.",
                                        name),
                            ""};
    return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION,
                        fmt::format("Instance '{0}' is not running", name), ""};
}

// The instances boot on a worker, the turn held: the emulator, its disk servers, its monitor and
// a saved state's restore take their time, and the daemon answers everybody else meanwhile. The
// wait for the guests comes after the turn, so that a stop during a long boot is not held up.
void LifecycleRequests::start(const StartRequest* request,
                              ServerStream<StartReply, StartRequest>* server,
                              DaemonRpcContext* context)
{
    runner.request_in_turn(
        RequestRunner::turn_names(request->instance_names().instance_name()), context,
        failures::precondition,
        [this, request, server, context](const TurnPtr& turn) -> TurnOutcome
        {
            send_legacy_driver_warning(server);
            const auto timeout = timeout_of(request->timeout());

            if (!any_instance_running(tables.operative_instances))
                config.factory->hypervisor_health_check();

            const auto [selection, status] =
                select_named_instances(tables.operative_instances, tables.deleted_instances,
                                       request->instance_names().instance_name(),
                                       SelectionDefault::operative, start_policy);
            if (!status.ok())
            {
                std::vector<std::pair<std::string, StartError::ErrorCode>> refused;
                for (const auto& entry : selection.deleted)
                    refused.emplace_back(entry->first, StartError::INSTANCE_DELETED);
                for (const auto& name : selection.missing)
                    refused.emplace_back(name.get(), StartError::DOES_NOT_EXIST);
                return start_error_status(refused);
            }

            bool mounts_disabled = !Settings::instance().get_as<bool>(
                QString::fromLatin1(daemon::privileged_mounts_key));

            std::string errors;
            errors.reserve(500);
            std::vector<std::string> waiting;
            // Each instance to boot, and whether it resumes a saved state.
            std::vector<std::pair<std::shared_ptr<VirtualMachine>, bool>> booting;
            for (const auto& entry : selection.operative)
            {
                const auto& name = entry->first;
                auto& vm = *entry->second;
                switch (vm.current_state())
                {
                case State::delayed_shutdown:
                    tables.delayed_shutdowns.erase(name);
                    [[fallthrough]];
                case State::running:
                    // A guest that a restart asked to reboot runs as far as its emulator tells,
                    // but does not answer until it is back: the start waits for it with the
                    // restart.
                    if (reboots_under_way.contains(name))
                        waiting.push_back(name);
                    break;
                case State::suspending:
                case State::unavailable:
                    append_formatted_line(errors, "Cannot start the instance '{}' while {}.", name,
                                          vm.current_state() == State::suspending ? "suspending"
                                                                                  : "unavailable");
                    break;
                case State::unknown:
                {
                    const auto message = fmt::format(
                        "Instance '{0}' is already running, but in an unknown state.\nTry to stop "
                        "it first.",
                        name);
                    logging::log_warning(category, "{}", message);
                    append_formatted_line(errors, "{}", message);
                    break;
                }
                case State::starting:
                case State::restarting:
                    waiting.push_back(name);
                    break;
                default: // off, stopped, suspended
                {
                    const auto record = tables.instance_specs.find(name);
                    if (mounts_disabled && record != tables.instance_specs.end() &&
                        !record->second.mounts.empty())
                    {
                        logging::log_error(
                            category, "Mounts have been disabled on this instance of Kestrovia");
                        mounts_disabled = false;
                    }
                    booting.emplace_back(entry->second, vm.current_state() == State::suspended);
                    waiting.push_back(name);
                    break;
                }
                }
            }

            if (booting.empty())
            {
                runner.end_turn(turn);
                readiness.run_readiness_wait<StartReply, StartRequest>(
                    server, std::move(waiting), timeout, context, std::move(errors));
                return std::nullopt;
            }
            runner.run_turn_work(
                turn, context, failures::precondition,
                [booting = std::move(booting), verbosity = request->verbosity_level(),
                 server]() -> AsyncOperationStatus
                {
                    for (const auto& [vm, resumes] : booting)
                    {
                        start_telling_client(*vm, verbosity, server);
                        utils::fault_point(resumes ? "resume.started" : "start.started");
                    }
                    // The call goes on with the readiness wait.
                    return {grpc::Status::OK, nullptr};
                },
                [this, server, context, timeout, waiting = std::move(waiting),
                 errors = std::move(errors)](const AsyncOperationStatus& result) mutable
                {
                    if (result.context)
                        return;
                    readiness.run_readiness_wait<StartReply, StartRequest>(
                        server, std::move(waiting), timeout, context, std::move(errors));
                });
            return std::nullopt;
        });
}

grpc::Status LifecycleRequests::shutdown_vm(VirtualMachine& vm, std::chrono::milliseconds delay)
{
    const auto name = vm.vm_name();
    // A timer that still counts announces its cancellation as it goes.
    tables.delayed_shutdowns.erase(name);

    auto timer = std::make_unique<DelayedShutdownTimer>(
        vm, [this](const std::string& instance)
        { mount_requests.stop_backend_unmanaged_mounts(instance); });
    // The users' messages go from the pool, so that a guest slow to answer SSH holds up no
    // request.
    auto messages = runner.shutdown_messages_for(name);
    timer->send_messages_through(messages);
    // The end of the countdown waits for the guest on a worker, in the instance's turn.
    timer->hand_shutdown_to(
        [this, messages](const std::string& instance)
        {
            runner.in_turn({instance},
                           [this, instance, messages](const TurnPtr& turn)
                           {
                               const auto found = tables.operative_instances.find(instance);
                               if (found == tables.operative_instances.end())
                                   return runner.end_turn(turn);
                               runner.run_turn_work(
                                   turn, nullptr, failures::internal,
                                   [vm = found->second,
                                    mounts = mount_requests.instance_dependent_mounts(instance),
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
                                           logging::log_error(vm->vm_name(),
                                                              "Delayed shutdown failed: {}",
                                                              e.what());
                                       }
                                       return {grpc::Status::OK, nullptr};
                                   },
                                   {});
                           });
        });
    auto* raw = timer.get();
    tables.delayed_shutdowns[name] = std::move(timer);
    QObject::connect(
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

grpc::Status LifecycleRequests::cancel_delayed_shutdown(VirtualMachine& vm)
{
    const auto& name = vm.vm_name();
    const auto found = tables.delayed_shutdowns.find(name);
    if (found == tables.delayed_shutdowns.end())
        logging::log_debug(category, "no delayed shutdown to cancel on instance \"{}\"", name);
    else
        tables.delayed_shutdowns.erase(found);
    return grpc::Status::OK;
}

// Stops, suspends and reboots wait for the guests on a worker, the instances' turns held; the
// event loop meanwhile answers other clients.
void LifecycleRequests::stop(const StopRequest* request, ServerStream<StopReply, StopRequest>*,
                             DaemonRpcContext* context)
{
    if (request->force_stop() && !request->cancel_shutdown())
    {
        const auto& named = request->instance_names().instance_name();
        power_off_past_graceful_stops({named.begin(), named.end()});
    }
    runner.request_in_turn(
        RequestRunner::turn_names(request->instance_names().instance_name()), context,
        failures::stop_or_delete,
        [this, request, context](const TurnPtr& turn) -> TurnOutcome
        {
            const auto [selection, status] =
                select_named_instances(tables.operative_instances, tables.deleted_instances,
                                       request->instance_names().instance_name(),
                                       SelectionDefault::operative, must_be_operative);
            if (!status.ok())
                return status;

            if (request->cancel_shutdown())
                return apply_to_instances(selection.operative, [this](VirtualMachine& vm)
                                          { return cancel_delayed_shutdown(vm); });

            const auto delay = std::chrono::milliseconds{
                std::max<std::int64_t>(0, std::int64_t{request->time_minutes()} * 60000)};
            if (!request->force_stop() && delay > std::chrono::milliseconds{0})
                return apply_to_instances(selection.operative, [this, delay](VirtualMachine& vm)
                                          { return shutdown_vm(vm, delay); });

            // What the worker needs of the tables, taken now: a countdown under way is cancelled
            // here, and the mounts to stop are copied.
            std::vector<GoingDown> stops;
            std::vector<std::string> graceful;
            for (const auto& entry : selection.operative)
            {
                tables.delayed_shutdowns.erase(entry->first);
                stops.push_back({entry->second,
                                 mount_requests.instance_dependent_mounts(entry->first),
                                 runner.shutdown_messages_for(entry->first)});
                if (!request->force_stop())
                {
                    ++tables.graceful_stops[entry->first];
                    graceful.push_back(entry->first);
                }
            }
            const auto graceful_ended = [this, graceful](const AsyncOperationStatus&)
            {
                for (const auto& name : graceful)
                    if (const auto found = tables.graceful_stops.find(name);
                        found != tables.graceful_stops.end() && --found->second <= 0)
                        tables.graceful_stops.erase(found);
            };
            runner.run_turn_work(
                turn, context, failures::stop_or_delete,
                [stops = std::move(stops), force = request->force_stop(),
                 context]() -> AsyncOperationStatus
                {
                    for (const auto& stop : stops)
                    {
                        if (force)
                        {
                            // A cancelled countdown says so before the instance goes.
                            if (stop.messages)
                                stop.messages->flush();
                            stop.vm->shutdown(ShutdownPolicy::Poweroff);
                            // Only once the instance is off, so that nothing in it is
                            // unmounted. A mount left active would go on being looked after for
                            // an instance that is off, and the next start, finding it active,
                            // would come back without it.
                            stop_mounts(stop.vm->vm_name(), stop.mounts);
                        }
                        else
                        {
                            DelayedShutdownTimer::shutdown_at_once(
                                *stop.vm,
                                [&stop](const std::string& name)
                                { stop_mounts(name, stop.mounts); },
                                stop.messages.get());
                        }
                    }
                    return {grpc::Status::OK, context};
                },
                graceful_ended);
            return std::nullopt;
        });
}

void LifecycleRequests::power_off_past_graceful_stops(const std::vector<std::string>& names)
{
    std::vector<std::string> chosen = names;
    if (chosen.empty())
        for (const auto& [name, count] : tables.graceful_stops)
            chosen.push_back(name);
    for (const auto& name : chosen)
    {
        const auto stopping = tables.graceful_stops.find(name);
        const auto instance = tables.operative_instances.find(name);
        if (stopping == tables.graceful_stops.end() || instance == tables.operative_instances.end())
            continue;
        logging::log_info(name, "Powering the instance off at once: its graceful stop still "
                                "waits for the guest");
        overtaking_pool.start(hand_over::carried(
            [vm = instance->second]
            {
                top_catch_all(vm->vm_name(),
                              [&] { vm->shutdown(VirtualMachine::ShutdownPolicy::Poweroff); });
            }));
    }
}

void LifecycleRequests::suspend(const SuspendRequest* request,
                                ServerStream<SuspendReply, SuspendRequest>* server,
                                DaemonRpcContext* context)
{
    runner.request_in_turn(
        RequestRunner::turn_names(request->instance_names().instance_name()), context,
        failures::precondition,
        [this, request, server, context](const TurnPtr& turn) -> TurnOutcome
        {
            send_legacy_driver_warning(server);
            const auto [selection, status] =
                select_named_instances(tables.operative_instances, tables.deleted_instances,
                                       request->instance_names().instance_name(),
                                       SelectionDefault::operative, must_be_operative);
            if (!status.ok())
                return status;

            // The records say "suspending" before the emulator acts, so that a daemon that dies
            // once the guest's memory is saved and before the report of it is written leaves an
            // instance that the next one keeps suspended, rather than one recorded as running,
            // which it would resume as after its own stop. The completion puts what the instance
            // then is in their place.
            struct Marked
            {
                std::string name;
                std::shared_ptr<VirtualMachine> vm;
                State recorded;
            };
            std::vector<Marked> marked;
            for (const auto& entry : selection.operative)
            {
                const auto current = entry->second->state();
                const auto record = tables.instance_specs.find(entry->first);
                if (record == tables.instance_specs.end() || is_off_or_stopped(current) ||
                    current == State::suspended || current == State::unavailable)
                    continue;
                marked.push_back({entry->first, entry->second, record->second.state});
                record->second.state = State::suspending;
            }
            const auto settle_records = [this, marked]
            {
                bool changed = false;
                for (const auto& [name, vm, recorded] : marked)
                    if (const auto record = tables.instance_specs.find(name);
                        record != tables.instance_specs.end() &&
                        record->second.state == State::suspending)
                    {
                        record->second.state = settled_state(*vm);
                        changed = true;
                    }
                if (changed)
                    runner.persist_instances();
            };
            if (!marked.empty())
            {
                try
                {
                    runner.persist_instances();
                }
                catch (...)
                {
                    // Not recorded, not suspended: the records stay as the instances are.
                    for (const auto& [name, vm, recorded] : marked)
                        tables.instance_specs.at(name).state = recorded;
                    throw;
                }
            }

            std::vector<GoingDown> suspends;
            for (const auto& entry : selection.operative)
            {
                // A suspended instance leaves nothing for a countdown to stop: one under way ends
                // here (it would otherwise stop the instance once resumed, shown as running), and
                // the guest's users learn of it before the guest pauses.
                std::shared_ptr<ShutdownMessages> messages;
                if (tables.delayed_shutdowns.erase(entry->first))
                    messages = runner.shutdown_messages_for(entry->first);
                suspends.push_back({entry->second,
                                    mount_requests.instance_dependent_mounts(entry->first),
                                    std::move(messages)});
            }
            runner.run_turn_work(
                turn, context, failures::precondition,
                [suspends = std::move(suspends), context]() -> AsyncOperationStatus
                {
                    for (const auto& [vm, mounts, messages] : suspends)
                    {
                        if (vm->current_state() == State::unavailable)
                        {
                            logging::log_info(vm->vm_name(), "Ignoring suspend since instance is "
                                                             "unavailable.");
                            continue;
                        }
                        if (messages)
                            messages->flush();
                        stop_mounts(vm->vm_name(), mounts);
                        vm->suspend();
                        utils::fault_point("suspend.ended");
                    }
                    return {grpc::Status::OK, context};
                },
                [settle_records](const AsyncOperationStatus&)
                { top_catch_all(category, settle_records); });
            return std::nullopt;
        });
}

void LifecycleRequests::restart(const RestartRequest* request,
                                ServerStream<RestartReply, RestartRequest>* server,
                                DaemonRpcContext* context)
{
    runner.request_in_turn(
        RequestRunner::turn_names(request->instance_names().instance_name()), context,
        failures::precondition,
        [this, request, server, context](const TurnPtr& turn) -> TurnOutcome
        {
            const auto timeout = timeout_of(request->timeout());
            const auto [selection, status] =
                select_named_instances(tables.operative_instances, tables.deleted_instances,
                                       request->instance_names().instance_name(),
                                       SelectionDefault::operative, must_be_operative);
            if (!status.ok())
                return status;

            // Each instance's reboot: the one this call asks for, or the one under way that it
            // joins. A guest going down resets every connection, so a reboot asked of it then
            // would fail; and the wait for it to answer again is the same wait.
            const auto reboot = ++last_reboot;
            std::vector<std::pair<std::string, std::uint64_t>> awaited;
            std::vector<GoingDown> reboots;
            for (const auto& entry : selection.operative)
            {
                if (entry->second->state() == State::delayed_shutdown)
                    tables.delayed_shutdowns.erase(entry->first);
                if (const auto under_way = reboots_under_way.find(entry->first);
                    under_way != reboots_under_way.end())
                {
                    awaited.emplace_back(entry->first, under_way->second);
                    continue;
                }
                reboots_under_way[entry->first] = reboot;
                awaited.emplace_back(entry->first, reboot);
                reboots.push_back({entry->second,
                                   mount_requests.instance_dependent_mounts(entry->first),
                                   runner.shutdown_messages_for(entry->first)});
            }
            // A reboot is over once a wait for its guest ends, or once it failed to begin.
            auto reboots_over = [this, awaited](const AsyncOperationStatus&)
            {
                for (const auto& [name, number] : awaited)
                    if (const auto found = reboots_under_way.find(name);
                        found != reboots_under_way.end() && found->second == number)
                        reboots_under_way.erase(found);
            };
            auto names = names_of_entries(selection.operative);
            if (reboots.empty())
            {
                runner.end_turn(turn);
                readiness.run_readiness_wait<RestartReply, RestartRequest>(
                    server, std::move(names), timeout, context, {}, {}, std::move(reboots_over));
                return std::nullopt;
            }
            // The reboots under the turn; the wait for the guests to answer again after it.
            runner.run_turn_work(
                turn, context, failures::precondition,
                [reboots = std::move(reboots), context]() -> AsyncOperationStatus
                {
                    for (const auto& [vm, mounts, messages] : reboots)
                    {
                        // A cancelled countdown says so before the guest reboots.
                        if (messages)
                            messages->flush();
                        stop_mounts(vm->vm_name(), mounts);
                        if (auto rebooted = reboot_vm(*vm); !rebooted.ok())
                            return {rebooted, context};
                        utils::fault_point("restart.rebooted");
                    }
                    // The call goes on with the readiness wait.
                    return {grpc::Status::OK, nullptr};
                },
                [this, server, context, timeout, names = std::move(names),
                 reboots_over = std::move(reboots_over)](const AsyncOperationStatus& result) mutable
                {
                    if (result.context)
                        return reboots_over(result);
                    readiness.run_readiness_wait<RestartReply, RestartRequest>(
                        server, std::move(names), timeout, context, {}, {},
                        std::move(reboots_over));
                });
            return std::nullopt;
        });
}

// The Daemon's slots of the family.

void Daemon::start(const StartRequest* request, ServerStream<StartReply, StartRequest>* server,
                   DaemonRpcContext* context)
{
    lifecycle_requests->start(request, server, context);
}

void Daemon::stop(const StopRequest* request, ServerStream<StopReply, StopRequest>* server,
                  DaemonRpcContext* context)
{
    lifecycle_requests->stop(request, server, context);
}

void Daemon::suspend(const SuspendRequest* request,
                     ServerStream<SuspendReply, SuspendRequest>* server, DaemonRpcContext* context)
{
    lifecycle_requests->suspend(request, server, context);
}

void Daemon::restart(const RestartRequest* request,
                     ServerStream<RestartReply, RestartRequest>* server, DaemonRpcContext* context)
{
    lifecycle_requests->restart(request, server, context);
}
} // namespace kestrovia
