/*
 * Mounts host folders into instances and unmounts them, keeping two tables in step: the live
 * handlers, by instance and target path, and the mount specs in each instance's record, which are
 * persisted. A mount or umount request runs in three stages while it holds the turns of its
 * instances: the event loop checks each target and builds a shared list, a worker starts or stops
 * the handlers in it, and a completion updates the tables and sets the reply's status. The worker
 * touches only that list, never the tables. The remaining functions rebuild handlers from recorded
 * specs, drop shares that no record names, and stop an instance's mounts without forgetting them.
 */
#include "mount_requests.h"

#include "daemon_calls.h"
#include "daemon_status.h"

#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/daemon/daemon_settings.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/mount_handler.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/rpc/error_list.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/smb_manager.h>
#include <kestrovia/smb_mount_handler.h>
#include <kestrovia/sshfs_mount/sshfs_missing_error.h>
#include <kestrovia/sshfs_mount_handler.h>
#include <kestrovia/utils/fault_point.h>
#include <kestrovia/vm_specs.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_set>

namespace mpl = kestrovia::logging;
using namespace std::chrono_literals;

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";
// Five minutes, given whole to each handler's start and not shared out over a request: three
// targets that each used it up would hold the turns for fifteen.
constexpr auto activation_timeout = 300000ms;
constexpr auto set_command_documentation =
    "https://docs.kestrovia.invalid/kestrovia/docs/set-command#local.privileged-mounts";

// Keeps the order of the request and puts the host's id first in each pair: a map from host 1000
// to instance 0 becomes {1000, 0}. No maps give an empty list.
id_mappings mappings_of(const google::protobuf::RepeatedPtrField<IdMap>& maps)
{
    id_mappings result;
    for (const auto& map : maps)
        result.emplace_back(map.host_id(), map.instance_id());
    return result;
}

std::string text(const QString& value)
{
    return value.toStdString();
}
} // namespace

MountRequests::MountRequests(DaemonTables& tables, const DaemonConfig& config,
                             RequestRunner& runner)
    : tables{tables}, config{config}, runner{runner}
{
}

// The virtual machine makes its own native handlers; any other type gets an SSHFS handler. That
// one receives the machine and the key provider as bare pointers, without ownership, so both have
// to outlive its use of them. Making a handler may throw, and the callers differ in what they do
// then: init_mounts drops the spec, a mount request fails as a whole.
std::unique_ptr<MountHandler> MountRequests::make_mount_handler(VirtualMachine& vm,
                                                                const std::string& target,
                                                                const VMMount& mount)
{
    if (mount.get_mount_type() == VMMount::MountType::Native)
        return vm.make_native_mount_handler(target, mount);
    return std::make_unique<SSHFSMountHandler>(&vm, config.ssh_key_provider.get(), target, mount);
}

// Gives each recorded spec a handler if its target has none yet, so a repeated call leaves
// existing handlers as they are. A spec whose handler cannot be made is erased from `mounts`
// itself. The result is true when at least one was erased; nothing is persisted here, so the
// caller has to do it.
bool MountRequests::init_mounts(
    std::unordered_map<std::string, VMMount>& mounts,
    std::unordered_map<std::string, std::shared_ptr<MountHandler>>& handlers, VirtualMachine& vm)
{
    bool dropped = false;
    for (auto mount = mounts.begin(); mount != mounts.end();)
    {
        // These are references into the map's element, which is why the warning below is logged
        // before the erase: afterwards `target` and `spec` would dangle.
        const auto& [target, spec] = *mount;
        if (handlers.contains(target))
        {
            ++mount;
            continue;
        }
        try
        {
            handlers.emplace(target, make_mount_handler(vm, target, spec));
            ++mount;
        }
        catch (const std::exception& e)
        {
            mpl::log_warning(category, "Removing mount \"{}\" => \"{}\" from '{}': {}",
                             spec.get_source_path(), target, vm.vm_name(), e.what());
            // The erase gives the next element, so this path must not advance the iterator again;
            // the other two paths advance it themselves.
            mount = mounts.erase(mount);
            dropped = true;
        }
    }
    return dropped;
}

// Collects the share names of the native mounts in all instance records and has the SMB manager
// remove the rest. It goes by the records and not by the live handlers, so the records have to be
// loaded before the call: with none of them, the set of shares to keep would be empty.
void MountRequests::remove_unrecorded_shares()
{
    std::unordered_set<std::string> recorded;
    for (const auto& [name, record] : tables.instance_specs)
        for (const auto& [target, mount] : record.mounts)
            if (mount.get_mount_type() == VMMount::MountType::Native)
                recorded.insert(native_share_name(name, target));
    process_smb_manager().remove_shares_except(recorded);
}

void MountRequests::refresh_mounts_for(const std::string& name)
{
    // Looked up, never added: a name that is no instance (any more) changes nothing.
    const auto vm = tables.operative_instances.find(name);
    // Both lookups have to succeed before `mount_handlers[name]` is used below, since that
    // operator would add an empty table for an unknown name.
    const auto record = tables.instance_specs.find(name);
    if (vm == tables.operative_instances.end() || !vm->second ||
        record == tables.instance_specs.end())
        return;
    // A dropped mount must not come back from the database at the next start.
    if (init_mounts(record->second.mounts, tables.mount_handlers[name], *vm->second))
        runner.persist_instances();
}

// A mount is checked and its handler made on the event loop; the handlers that start (an SSH
// session, sshfs in the guest, the server's "Connected") start on a worker, the instances' turns
// held, and the completion records what started.
void MountRequests::mount(const MountRequest* request,
                          ServerStream<MountReply, MountRequest>* server, DaemonRpcContext* context)
{
    // The lambdas keep `request`, `server` and `context` as bare pointers, so these have to stay
    // alive until the completion has set the status, long after this function has returned.
    runner.request_in_turn(
        RequestRunner::turn_names_by_instance(request->target_paths()), context,
        failures::precondition,
        [this, request, server, context](const TurnPtr& turn) -> TurnOutcome
        {
            // Every target in the order asked: refused by its checks, or with a handler, whose
            // start the worker fills in. Their errors are reported in that order.
            struct Target
            {
                std::string name;
                std::string target;
                // Set together with `handler`: a target has both, or neither and then a `failure`.
                // The completion relies on this when it dereferences them.
                std::optional<VMMount> mount;
                std::shared_ptr<MountHandler> handler;
                // False with a handler means that the instance is not running and the handler
                // depends on it: the mount is recorded and its handler kept, but the worker passes
                // it by.
                bool starts{false};
                // Without a handler: why the target was refused; with one: why it did not start.
                std::optional<std::string> failure;
            };
            struct Mounts
            {
                // Filled on the event loop and not resized afterwards, so an index that the worker
                // stores still names the same target in the completion.
                std::vector<Target> targets;
                // The index of the target whose guest lacks sshfs: it and those after it are not
                // mounted.
                std::optional<std::size_t> sshfs_missing;
            };
            // Shared because the worker and the completion both outlive this lambda's frame. They
            // use it one after the other, so it needs no lock.
            auto mounts = std::make_shared<Mounts>();
            // A handler made here leaves the table again when it is not to stay. Only that one: the
            // table may hold another one for the target by then.
            const auto drop_handler = [this](const Target& made)
            {
                if (!made.handler)
                    return;
                const auto handlers = tables.mount_handlers.find(made.name);
                if (handlers == tables.mount_handlers.end())
                    return;
                if (const auto found = handlers->second.find(made.target);
                    found != handlers->second.end() && found->second == made.handler)
                    handlers->second.erase(found);
            };
            // Read before any handler is made, so the refusal has nothing to undo. Returning a
            // status here ends the request without worker or completion.
            if (!Settings::instance().get_as<bool>(daemon::privileged_mounts_key))
                return failed_precondition(fmt::format(
                    "Mounts are disabled on this installation of Kestrovia.\n\nSee {} for "
                    "information\non how to enable them.",
                    set_command_documentation));

            const auto uid_mappings = mappings_of(request->mount_maps().uid_mappings());
            const auto gid_mappings = mappings_of(request->mount_maps().gid_mappings());
            // Whatever is not CLASSIC counts as native, including a value this code does not know.
            const auto mount_type = request->mount_type() == MountRequest::CLASSIC
                                        ? VMMount::MountType::Classic
                                        : VMMount::MountType::Native;
            const auto source = QString::fromStdString(request->source_path());
            const auto& utils = Utils::instance();

            try
            {
                for (const auto& path : request->target_paths())
                {
                    const auto& name = path.instance_name();
                    // An empty target path is replaced by a default derived from the source. The
                    // resolved form is what gets checked, stored as the key of both tables and
                    // shown in errors; umount resolves its paths with the same function, or it
                    // would not find the mount again.
                    const auto target = text(path.target_path().empty()
                                                 ? utils.default_mount_target(source)
                                                 : utils.resolved_mount_target(
                                                       QString::fromStdString(path.target_path())));
                    const auto refuse = [&](std::string reason) {
                        mounts->targets.push_back(
                            {name, target, std::nullopt, nullptr, false, std::move(reason)});
                    };

                    // An unknown name becomes an error for its own target only; the other targets
                    // of the request go on.
                    const auto instance = tables.operative_instances.find(name);
                    if (instance == tables.operative_instances.end())
                    {
                        refuse(fmt::format("instance '{}' does not exist", name));
                        continue;
                    }
                    if (utils.is_forbidden_mount_target(QString::fromStdString(target)))
                    {
                        mpl::log_warning(category, "Invalid target path: {}", target);
                        refuse(fmt::format("unable to mount to \"{}\"", target));
                        continue;
                    }
                    auto& vm = *instance->second;
                    // Read once, so that the refusal here and the choice to start below go by the
                    // same state.
                    const auto state = vm.current_state();
                    if (state == VirtualMachine::State::unavailable)
                    {
                        refuse(fmt::format("instance '{}' is not available", name));
                        continue;
                    }
                    auto& handlers = tables.mount_handlers[name];
                    // This also catches a target named twice in one request: the first pass puts
                    // its handler in the table further down, and the second finds it and is
                    // refused.
                    if (handlers.contains(target))
                    {
                        refuse(fmt::format("\"{}\" is already mounted in '{}'", target, name));
                        continue;
                    }

                    // The group mappings go before the user mappings. Both have the same type, so
                    // the compiler would not notice them swapped.
                    VMMount mount{request->source_path(), gid_mappings, uid_mappings, mount_type};
                    const std::shared_ptr<MountHandler> handler =
                        make_mount_handler(vm, target, mount);
                    // In the table before the worker starts it, so the target counts as mounted
                    // from here on; the completion takes it out again if the start fails.
                    handlers[target] = handler;
                    const bool starts = state == VirtualMachine::State::running ||
                                        handler->is_instance_independent();
                    mounts->targets.push_back({name, target, mount, handler, starts, std::nullopt});
                }
            }
            catch (...)
            {
                // A throw fails the whole request, so the handlers made for earlier targets go
                // too. If the third of three cannot be made, the first two leave the table,
                // nothing has started and no record has changed.
                for (const auto& made : mounts->targets)
                    drop_handler(made);
                throw;
            }

            // The worker writes only to `mounts`, which is why it does not capture `this`; the
            // tables wait for the completion.
            runner.run_turn_work(
                turn, context, failures::precondition,
                [mounts, server]() -> AsyncOperationStatus
                {
                    for (std::size_t index = 0; index < mounts->targets.size(); ++index)
                    {
                        auto& made = mounts->targets[index];
                        if (!made.handler || !made.starts)
                            continue;
                        try
                        {
                            // The index picks the alternative of ReplyChannel by its position,
                            // counted from zero, so this alternative has to stay third.
                            made.handler->start(ReplyChannel{std::in_place_index<2>, server},
                                                activation_timeout);
                            utils::fault_point("mount.started");
                        }
                        catch (const SSHFSMissingError&)
                        {
                            // Ends the loop, so later targets are not tried even when they belong
                            // to other instances. An ordinary failure, below, is kept with its
                            // target and the loop goes on.
                            mounts->sshfs_missing = index;
                            break;
                        }
                        catch (const std::exception& e)
                        {
                            made.failure = e.what();
                        }
                    }
                    // The completion records the mounts and completes the call.
                    return {grpc::Status::OK, nullptr};
                },
                [this, mounts, context, drop_handler](const AsyncOperationStatus&)
                {
                    std::optional<grpc::Status> status;
                    try
                    {
                        std::string errors;
                        for (std::size_t index = 0; index < mounts->targets.size(); ++index)
                        {
                            const auto& made = mounts->targets[index];
                            // With targets 0, 1 and 2 and sshfs missing at 1, target 0 is recorded
                            // as usual, while 1 and 2 lose their handlers and get no record. A
                            // refused target among them has no handler, and dropping it does
                            // nothing.
                            if (mounts->sshfs_missing && index >= *mounts->sshfs_missing)
                            {
                                drop_handler(made);
                                continue;
                            }
                            if (!made.handler)
                            {
                                append_formatted_line(errors, "{}", *made.failure);
                                continue;
                            }
                            // Tested only after the missing handler, because `failure` also holds
                            // the reason of a refused target, which never had a handler to drop.
                            if (made.failure)
                            {
                                append_formatted_line(errors, "error mounting \"{}\": {}",
                                                      made.target, *made.failure);
                                drop_handler(made);
                                continue;
                            }
                            // Reached by mounts that started and by those that were not to start
                            // yet. The record is looked up again because the worker ran in
                            // between; a missing one is not recreated.
                            if (const auto record = tables.instance_specs.find(made.name);
                                record != tables.instance_specs.end())
                                record->second.mounts[made.target] = *made.mount;
                        }
                        // Once for the whole request, and before the status is chosen, so that
                        // mounts which succeeded ahead of a missing sshfs are saved although the
                        // call reports an error.
                        runner.persist_instances();
                        if (mounts->sshfs_missing)
                            status = failed_precondition(fmt::format(
                                "Error enabling mount support in '{}'\n\nPlease install the "
                                "'kestrovia-sshfs' tolv manually inside the instance.",
                                mounts->targets[*mounts->sshfs_missing].name));
                        else
                            status = format_error_list(errors);
                    }
                    catch (...)
                    {
                        // An exception here, for instance from persisting, becomes the call's
                        // status, so that set_status below is reached either way and the client
                        // gets an answer.
                        status = status_of_current(failures::precondition);
                    }
                    context->set_status(*status);
                });
            // No status yet: the completion sets it once the worker is done.
            return std::nullopt;
        });
}

// The mounts to stop are picked on the event loop; their servers stop on a worker, the instances'
// turns held (a server that does not end takes its time), and the completion forgets those that
// stopped. The errors keep the order of the request.
void MountRequests::umount(const UmountRequest* request, ServerStream<UmountReply, UmountRequest>*,
                           DaemonRpcContext* context)
{
    runner.request_in_turn(
        RequestRunner::turn_names_by_instance(request->target_paths()), context,
        failures::precondition,
        [this, request, context](const TurnPtr& turn) -> TurnOutcome
        {
            // In the order of the request: an error found at once, or a mount to stop.
            struct Step
            {
                // Used only when `handler` is null. The null handler, and not an empty text, is
                // what marks a step as refused.
                std::string error;
                std::string name;
                std::string target;
                std::shared_ptr<MountHandler> handler;
                std::optional<std::string> failure;
            };
            auto steps = std::make_shared<std::vector<Step>>();
            // Only queues the mount; the worker does the stopping. The copied shared pointer keeps
            // the handler alive even if the table lets go of it meanwhile.
            const auto stop = [&steps](const std::string& name, const std::string& target,
                                       const std::shared_ptr<MountHandler>& handler) {
                steps->push_back({{}, name, target, handler, std::nullopt});
            };
            const auto refuse = [&steps](std::string error) {
                steps->push_back({std::move(error), {}, {}, nullptr, std::nullopt});
            };

            for (const auto& path : request->target_paths())
            {
                const auto& name = path.instance_name();
                const auto instance = tables.operative_instances.find(name);
                if (instance == tables.operative_instances.end())
                {
                    refuse(fmt::format("instance '{}' does not exist", name));
                    continue;
                }
                if (instance->second->current_state() == VirtualMachine::State::unavailable)
                {
                    // Skipped without a step, so the reply has no error for it, and its handlers
                    // and records stay as they are.
                    mpl::log_info(name, "Ignoring umount since instance unavailable.");
                    continue;
                }

                // Looked up, never added.
                const auto table = tables.mount_handlers.find(name);
                // With a path, one mount is meant and its absence is an error. Without one, every
                // handler of the instance is queued, and an instance that has none adds neither a
                // step nor an error.
                if (!path.target_path().empty())
                {
                    // Resolved as in a mount request, since the table is keyed by the resolved
                    // path.
                    const auto target = text(Utils::instance().resolved_mount_target(
                        QString::fromStdString(path.target_path())));
                    bool mounted = false;
                    if (table != tables.mount_handlers.end())
                        if (const auto entry = table->second.find(target);
                            entry != table->second.end())
                        {
                            stop(name, target, entry->second);
                            mounted = true;
                        }
                    if (!mounted)
                        refuse(fmt::format("path \"{}\" is not mounted in '{}'", target, name));
                    continue;
                }
                if (table != tables.mount_handlers.end())
                    for (const auto& [target, handler] : table->second)
                        stop(name, target, handler);
            }

            runner.run_turn_work(
                turn, context, failures::precondition,
                [steps]() -> AsyncOperationStatus
                {
                    for (auto& step : *steps)
                    {
                        if (!step.handler)
                            continue;
                        // A failure is kept with its step and the loop goes on, so one mount that
                        // will not stop does not keep the rest mounted.
                        try
                        {
                            step.handler->stop(false);
                            utils::fault_point("umount.stopped");
                        }
                        catch (const std::runtime_error& e)
                        {
                            step.failure = e.what();
                        }
                    }
                    // The completion forgets the mounts that stopped and completes the call.
                    return {grpc::Status::OK, nullptr};
                },
                [this, steps, context](const AsyncOperationStatus&)
                {
                    std::optional<grpc::Status> status;
                    try
                    {
                        std::string errors;
                        for (const auto& step : *steps)
                        {
                            if (!step.handler)
                            {
                                append_formatted_line(errors, "{}", step.error);
                                continue;
                            }
                            if (step.failure)
                            {
                                // The handler and the record both stay, so the mount still counts
                                // as mounted and can be named in another umount.
                                append_formatted_line(errors,
                                                      "failed to unmount \"{}\" from '{}': {}",
                                                      step.target, step.name, *step.failure);
                                continue;
                            }
                            // Only the handler that stopped: the table may hold another one by now.
                            if (const auto table = tables.mount_handlers.find(step.name);
                                table != tables.mount_handlers.end())
                                if (const auto found = table->second.find(step.target);
                                    found != table->second.end() && found->second == step.handler)
                                    table->second.erase(found);
                            // Erased from the record too, or init_mounts would make a handler for
                            // it again from the saved spec.
                            if (const auto record = tables.instance_specs.find(step.name);
                                record != tables.instance_specs.end())
                                record->second.mounts.erase(step.target);
                        }
                        // After the loop, so one write covers all mounts that stopped, also when
                        // others failed.
                        runner.persist_instances();
                        status = format_error_list(errors);
                    }
                    catch (...)
                    {
                        status = status_of_current(failures::precondition);
                    }
                    context->set_status(*status);
                });
            return std::nullopt;
        });
}

// Works on the list alone and reads no table, so the handlers and the records stay in place.
// Failures are logged and not returned: the caller cannot tell from this function which mounts are
// still up.
void stop_mounts(const std::string& name,
                 const std::vector<std::pair<std::string, std::shared_ptr<MountHandler>>>& handlers)
{
    for (const auto& [target, handler] : handlers)
    {
        // One mount that will not stop leaves the others to stop all the same.
        try
        {
            handler->stop(true);
        }
        catch (const std::exception& e)
        {
            logging::log_warning(category, "Failed to stop mount \"{}\" in '{}': {}", target, name,
                                 e.what());
        }
    }
}

// Returns a copy that shares ownership of the handlers, so the caller can stop them while the
// table changes. Mounts that do not depend on the instance are left out; an unknown name gives an
// empty list and adds no table.
std::vector<std::pair<std::string, std::shared_ptr<MountHandler>>>
MountRequests::instance_dependent_mounts(const std::string& name)
{
    std::vector<std::pair<std::string, std::shared_ptr<MountHandler>>> handlers;
    const auto table = tables.mount_handlers.find(name);
    if (table == tables.mount_handlers.end())
        return handlers;
    for (const auto& [target, handler] : table->second)
        if (!handler->is_instance_independent())
            handlers.emplace_back(target, handler);
    return handlers;
}

// Picks and stops in one call, on the caller's thread, and returns after the last handler's stop.
// Unlike umount, it forgets nothing: specs and handlers remain, and targets stay taken for new
// mount requests.
void MountRequests::stop_backend_unmanaged_mounts(const std::string& name)
{
    stop_mounts(name, instance_dependent_mounts(name));
}

// The Daemon's slots of the family.

void Daemon::mount(const MountRequest* request, ServerStream<MountReply, MountRequest>* server,
                   DaemonRpcContext* context)
{
    // Returns once the request is handed over, which may be before the mounts have started; the
    // status arrives through `context`.
    mount_requests->mount(request, server, context);
}

void Daemon::umount(const UmountRequest* request, ServerStream<UmountReply, UmountRequest>* server,
                    DaemonRpcContext* context)
{
    mount_requests->umount(request, server, context);
}
} // namespace kestrovia
