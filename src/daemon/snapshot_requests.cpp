/*
 * Takes snapshots of stopped instances, restores them, and clones whole instances on behalf of RPC
 * clients. Each handler makes its checks in a turn body, which either returns a status that ends
 * the request or passes a worker function to `run_turn_work` and returns `std::nullopt`. Workers
 * get copies of the records rather than references into the tables. A worker result that carries
 * the context means that the call ends with that status; a null context with OK leaves it to the
 * completion to update the tables and set the status. Restore and clone also keep a note through
 * the runner while disks and records may disagree.
 */
#include "snapshot_requests.h"

#include "daemon_calls.h"
#include "daemon_status.h"
#include "instance_creation.h"
#include "legacy_driver_notice.h"
#include "mount_requests.h"

#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/image_vault/vm_image_vault.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/mount_handler.h>
#include <kestrovia/snapshot.h>
#include <kestrovia/utils/fault_point.h>
#include <kestrovia/utils/json_utils.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/utils/validation.h>
#include <kestrovia/virtual_machine_exceptions.h>
#include <kestrovia/vm_factory.h>
#include <kestrovia/vm_specs.h>

#include <QScopeGuard>
#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <stdexcept>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";

// With `newline` false the line stays open, as for a step still under way; true closes it. The
// result of `Write` is not looked at, so progress text that does not reach the client does not
// stop a restore, unlike the confirmation question, whose write is checked.
void write_restore_reply_message(ServerStream<RestoreReply, RestoreRequest>* server,
                                 const std::string& text, bool newline)
{
    RestoreReply reply;
    reply.set_reply_message(newline ? text + "\n" : text);
    server->Write(reply);
}

// A count of 0 and the source "web" give "web-clone1"; a count of 2 gives "web-clone3". Whether
// the name is free is not looked up here: `clone` checks the result just as it checks a name that
// the client chose.
std::string default_clone_name(int count, const std::string& source_name)
{
    return fmt::format("{}-clone{}", source_name, count + 1);
}

// The copy's record: its own counter and MAC addresses, and the metadata rewritten for them.
VMSpecs make_clone_specs(const VMSpecs& source, const std::string& source_name,
                         const std::string& destination_name, MacAddressSet& allocated_macs,
                         std::mutex& allocated_macs_mutex)
{
    // Starts from a full copy, so whatever is not reset below, the mounts included, is the same in
    // the clone. The counter goes back to 0, so that the clone's own first clone ends in
    // "-clone1".
    auto specs = source;
    specs.clone_count = 0;
    {
        // One lock spans all the addresses, as the set is shared with the rest of the daemon. A
        // source with two extra interfaces, one of them without an address, takes two new
        // addresses here: the default one and one extra.
        std::lock_guard lock{allocated_macs_mutex};
        specs.default_mac_address = generate_unique_mac_address(allocated_macs);
        for (auto& interface : specs.extra_interfaces)
        {
            // An interface without an address gets none: the backend assigns it.
            if (!interface.mac_address.empty())
                interface.mac_address = generate_unique_mac_address(allocated_macs);
        }
    }
    // Has to follow the address changes: the rewrite is given both the source's record and the new
    // one, and replaces the identifiers of the first with those of the second. Empty metadata
    // stays empty.
    if (!specs.metadata.empty())
        specs.metadata = update_unique_identifiers_of_metadata(specs.metadata, source, specs,
                                                               source_name, destination_name);
    return specs;
}

// The mount handlers of a restored instance follow the record the snapshot brought back: a
// handler of a target that is gone, or whose mount differs now, is stopped and dropped. True
// when one was.
bool drop_stale_mount_handlers(
    const VMSpecs& specs, std::unordered_map<std::string, std::shared_ptr<MountHandler>>& handlers)
{
    // With handlers for "/a" and "/b" and a record that holds only "/a", with the same mount, "/a"
    // is kept, "/b" is stopped and erased, and the result is true. A recorded mount that has no
    // handler is not noticed here; `init_mounts` comes after for those.
    bool dropped = false;
    for (auto it = handlers.begin(); it != handlers.end();)
    {
        const auto recorded = specs.mounts.find(it->first);
        if (recorded != specs.mounts.end() && recorded->second == it->second->get_mount_spec())
        {
            // The iterator moves on here only when the handler is kept. On the other path `erase`
            // returns the next position, and a further increment would skip a handler.
            ++it;
            continue;
        }
        // Stopped before the erase, since the map may hold the last pointer to the handler. An
        // inactive one has nothing to stop.
        if (it->second->is_active())
            it->second->stop(false);
        it = handlers.erase(it);
        dropped = true;
    }
    return dropped;
}
} // namespace

// Keeps references only, so the four objects must outlive this one. The turn bodies capture
// `this`, so this object must in turn outlive the requests it has started.
SnapshotRequests::SnapshotRequests(DaemonTables& tables, const DaemonConfig& config,
                                   RequestRunner& runner, MountRequests& mounts)
    : tables{tables}, config{config}, runner{runner}, mounts{mounts}
{
}

// A snapshot's take and a restore work on the disks on a worker, the instance's turn held; the
// record a restore brings back reaches the tables in the completion.
void SnapshotRequests::snapshot(const SnapshotRequest* request,
                                ServerStream<SnapshotReply, SnapshotRequest>* server,
                                DaemonRpcContext* context)
{
    runner.request_in_turn(
        {request->instance()}, context, failures::snapshot,
        [this, request, server, context](const TurnPtr& turn) -> TurnOutcome
        {
            const auto& name = request->instance();
            // A deleted or unknown instance comes back as a failed status. The operative entry in
            // `lookup` may be used only after that status has been found to be OK.
            const auto [lookup, status] = select_single_instance(
                tables.operative_instances, tables.deleted_instances, name, must_be_operative);
            if (!status.ok())
                return status;
            const auto vm = std::get<operative_lookup>(lookup)->second;

            // Checked inside the turn, which is then held until the disk work ends, so that
            // another request waiting for a turn of this instance cannot get in between the check
            // and the work.
            if (!is_off_or_stopped(vm->current_state()))
                return failed_precondition(
                    "Kestrovia can only take snapshots of stopped instances.");

            // An empty name is allowed and skips the check: `take_snapshot` then settles the name.
            const auto& snapshot_name = request->snapshot();
            if (!snapshot_name.empty() && !utils::valid_hostname(snapshot_name))
                return grpc::Status{grpc::StatusCode::INVALID_ARGUMENT,
                                    fmt::format("Invalid snapshot name: \"{}\".", snapshot_name)};
            // The size counts bytes, not characters: in UTF-8 an "é" takes two. A comment of
            // exactly the maximum length passes.
            if (const auto& comment = request->comment();
                comment.size() > utils::max_snapshot_comment_length)
                return grpc::Status{
                    grpc::StatusCode::INVALID_ARGUMENT,
                    fmt::format("Snapshot comment too long: {} bytes, at most {} are allowed.",
                                comment.size(), utils::max_snapshot_comment_length)};

            // The worker owns all that it needs: a shared pointer keeps the instance object alive,
            // and the record, name and comment are copies. It completes the call itself by
            // returning the context, and as no table has to change afterwards, the completion is
            // empty.
            runner.run_turn_work(turn, context, failures::snapshot,
                                 [vm, specs = tables.instance_specs.at(name), snapshot_name, server,
                                  context, comment = request->comment()]() -> AsyncOperationStatus
                                 {
                                     const auto taken =
                                         vm->take_snapshot(specs, snapshot_name, comment);
                                     SnapshotReply reply;
                                     // The name is read back from the snapshot taken, because the
                                     // request may have left it empty.
                                     reply.set_snapshot(taken->get_name());
                                     server->Write(reply);
                                     return {grpc::Status::OK, context};
                                 },
                                 {});
            // No status yet: the call goes on, and the end of the work completes it.
            return std::nullopt;
        });
}

// Without `destructive` in the request, the worker asks the client first. An answer that sets it
// goes straight on to the restore; one that does not has a snapshot of the present state taken
// before. A request that already sets it skips the whole exchange.
void SnapshotRequests::restore(const RestoreRequest* request,
                               ServerStream<RestoreReply, RestoreRequest>* server,
                               DaemonRpcContext* context)
{
    runner.request_in_turn(
        {request->instance()}, context, failures::restore,
        [this, request, server, context](const TurnPtr& turn) -> TurnOutcome
        {
            const auto& name = request->instance();
            const auto [lookup, status] = select_single_instance(
                tables.operative_instances, tables.deleted_instances, name, must_be_operative);
            if (!status.ok())
                return status;
            const auto vm = std::get<operative_lookup>(lookup)->second;

            // Only whether it exists; a missing one is reported before the state.
            vm->get_snapshot(request->snapshot());

            if (!is_off_or_stopped(vm->current_state()))
                return failed_precondition(
                    "Kestrovia can only restore snapshots of stopped instances.");

            // The worker asks the client, takes the safety snapshot and reverts the disks on a
            // copy of the record, which replaces the table's once all went well. Its note takes
            // the place of one that an earlier restore left unrecorded.
            tables.unrecorded_restores.erase(name);
            // Carries the reverted record from the worker to the completion. It stays empty until
            // the disks have been reverted, which is how the completion tells a finished restore
            // from one that was cancelled or failed.
            auto restored = std::make_shared<std::optional<VMSpecs>>();
            runner.run_turn_work(
                turn, context, failures::restore,
                [this, vm, specs = tables.instance_specs.at(name), name, server, context, restored,
                 snapshot = request->snapshot(),
                 destructive = request->destructive()]() mutable -> AsyncOperationStatus
                {
                    if (!destructive)
                    {
                        RestoreReply question;
                        question.set_confirm_destructive(true);
                        // Nothing has been changed on the disks yet, so throwing here, like the
                        // cancellation below, leaves the instance as it was.
                        if (!server->Write(question))
                            throw std::runtime_error{
                                "Cannot request confirmation from client. Aborting..."};

                        RestoreRequest answer;
                        // Waits for the client's answer, which is why the exchange takes place on
                        // a worker and not on the event loop. The instance's turn stays held
                        // meanwhile.
                        if (!server->Read(&answer))
                            return {
                                grpc::Status{grpc::StatusCode::CANCELLED,
                                             "Cannot get confirmation from client. Aborting..."},
                                context};

                        if (!answer.destructive())
                        {
                            write_restore_reply_message(
                                server, fmt::format("Taking snapshot before restoring {}", name),
                                false);
                            // The empty name leaves the naming to `take_snapshot`; restoring
                            // "base" gives the comment "Before restoring base". It comes before
                            // the note and the revert, so if it throws, the restore does not
                            // begin.
                            const auto safety = vm->take_snapshot(
                                specs, "", fmt::format("Before restoring {}", snapshot));
                            write_restore_reply_message(
                                server,
                                fmt::format("Snapshot taken: {}.{}", name, safety->get_name()),
                                true);
                        }
                    }

                    write_restore_reply_message(server, "Restoring snapshot", false);
                    // From the moment the disk is replaced until the record says so, a crash
                    // would leave the record of the old disk: the record the restore leaves is
                    // noted first.
                    runner.note_restore(name, *vm->get_snapshot(snapshot), specs);
                    // Works on the worker's own copy of the record, hence the `mutable` lambda.
                    // The move into `restored` must come after it: if this throws, `restored`
                    // stays empty and the table keeps its record.
                    vm->restore_snapshot(snapshot, specs);
                    *restored = std::move(specs);
                    // The call completes once the tables hold the restored record.
                    return {grpc::Status::OK, nullptr};
                },
                [this, vm, name, server, context, restored](const AsyncOperationStatus& result)
                {
                    // Recorded, or not done: nothing is left for a next start to finish. Done
                    // but not recorded, the note stays until a write of the records goes
                    // through, so that a crash before then still leaves the restored record.
                    bool unrecorded = false;
                    // Runs on every way out of the completion, the early return and a caught
                    // exception included. It captures by reference, so it sees the value that
                    // `unrecorded` has at the end.
                    const auto forget = qScopeGuard(
                        [&]
                        {
                            if (unrecorded)
                                tables.unrecorded_restores.insert(name);
                            else
                                runner.forget_instance_operation(name);
                        });
                    // A result with a context belongs to a call that already has its status, such
                    // as a cancelled one; an empty `restored` means that there is no record to
                    // bring in.
                    if (result.context || !*restored)
                        return;
                    auto status = grpc::Status::OK;
                    try
                    {
                        const auto record = tables.instance_specs.find(name);
                        // Looked up afresh, since the event loop went on serving other work while
                        // the worker ran.
                        if (record == tables.instance_specs.end())
                            throw std::runtime_error{
                                fmt::format("instance \"{}\" went away during its restore", name)};
                        auto& specs = record->second;
                        // Kept for the comparison below, which decides whether the records need
                        // writing at all.
                        const auto specs_before = specs;
                        specs = std::move(**restored);

                        // Makes an empty map for an instance that has no handlers yet, for
                        // `init_mounts` to fill.
                        auto& handlers = tables.mount_handlers[name];
                        // Stale handlers go first, so that `init_mounts` meets only handlers that
                        // agree with the record. Both results are stored before they are combined:
                        // calling the two inside the `||` would skip `init_mounts` whenever a
                        // handler had been dropped.
                        const bool handler_dropped = drop_stale_mount_handlers(specs, handlers);
                        const bool mount_dropped = mounts.init_mounts(specs.mounts, handlers, *vm);
                        // Restoring a snapshot whose record equals the present one, with no mount
                        // or handler dropped, changes nothing in the tables, and the write is left
                        // out.
                        if (handler_dropped || mount_dropped || specs != specs_before)
                        {
                            // Set before the write and cleared after it. If `persist_instances`
                            // throws, the value is still true when the guard runs, so the note
                            // stays and the instance is listed in `unrecorded_restores`.
                            unrecorded = true;
                            runner.persist_instances();
                            unrecorded = false;
                        }

                        server->Write(RestoreReply{});
                    }
                    catch (...)
                    {
                        // Turns the exception being handled into a status, so it has to be called
                        // inside the handler.
                        status = status_of_current(failures::restore);
                    }
                    // On a restore that reached the disks, the worker returned no context, so this
                    // is where the call gets its status, whether the recording went well or not.
                    context->set_status(status);
                });
            return std::nullopt;
        });
}

// The checks and the clone's name, addresses and note are taken on the event loop; the copies of
// its image record and disks and the making of its instance object run on a worker, the turns
// held; the completion records the clone, or takes back all that it made.
void SnapshotRequests::clone(const CloneRequest* request,
                             ServerStream<CloneReply, CloneRequest>* server,
                             DaemonRpcContext* context)
{
    // The turns are asked for before the destination's default name can be known, as that depends
    // on the source's clone counter, read only once its turn is held. Until then an empty string
    // stands in its place.
    std::vector<std::string> names{request->source_name(), request->has_destination_name()
                                                               ? request->destination_name()
                                                               : std::string{}};
    runner.request_in_turn(
        std::move(names), context, failures::clone,
        [this, request, server, context](const TurnPtr& turn) -> TurnOutcome
        {
            send_legacy_driver_warning(server);

            const auto& source_name = request->source_name();
            const auto [lookup, status] =
                select_single_instance(tables.operative_instances, tables.deleted_instances,
                                       source_name, must_be_operative);
            if (!status.ok())
                return status;
            const auto source_vm = std::get<operative_lookup>(lookup)->second;

            if (!is_off_or_stopped(source_vm->current_state()))
                return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION,
                                    "Kestrovia can only clone stopped instances."};

            auto& source_specs = tables.instance_specs.at(source_name);
            const auto destination_name =
                request->has_destination_name()
                    ? request->destination_name()
                    : default_clone_name(source_specs.clone_count, source_name);

            // Applies to a default name as well: a valid source name does not prove that the
            // longer name made from it is valid.
            if (!utils::valid_hostname(destination_name))
                return grpc::Status{grpc::StatusCode::INVALID_ARGUMENT,
                                    "Invalid destination instance name: " + destination_name};
            // Both tables are searched, so a deleted instance that still has its entry keeps its
            // name from being reused.
            if (auto taken =
                    select_single_instance(tables.operative_instances, tables.deleted_instances,
                                           destination_name, must_be_absent)
                        .second;
                !taken.ok())
                return taken;
            // A clone under way is in neither instance table until its completion, so the check
            // above cannot see it. This one also covers a default name, for which no turn was
            // requested.
            if (tables.preparing_instances.contains(destination_name))
                return grpc::Status{
                    grpc::StatusCode::INVALID_ARGUMENT,
                    fmt::format("instance \"{}\" is being prepared", destination_name)};

            // Until the reply is written, a failure takes back all that the clone made: its image
            // record, its files, its addresses, its record and its instance object.
            struct Clone
            {
                std::string source;
                std::string destination;
                // Copied on the event loop, so that the worker never reads the table.
                VMSpecs source_specs;
                // Empty until the new record is made, which tells the clean-up whether there are
                // addresses to give back.
                std::optional<VMSpecs> destination_specs;
                // Null until the worker has made the instance object; the completion then puts it
                // in the table.
                std::shared_ptr<VirtualMachine> vm;
            };
            // Shared by the worker, the completion and the clean-up. They run one after another,
            // so the fields need no lock.
            auto job = std::make_shared<Clone>(
                Clone{source_name, destination_name, source_specs, std::nullopt, nullptr});
            const auto clean_up = [this, job]
            {
                // The clean-up also runs inside exception handlers, so a failure of its own is
                // caught here and does not replace the error that the client is to be told.
                top_catch_all(category,
                              [&]
                              {
                                  const auto& destination = job->destination;
                                  tables.operative_instances.erase(destination);
                                  // If the backend fails, the record is not in the table yet and
                                  // the addresses are given back here. If writing the records
                                  // fails, the completion has already put it there, and this step
                                  // is skipped.
                                  if (job->destination_specs &&
                                      !tables.instance_specs.contains(destination))
                                  {
                                      std::lock_guard lock{tables.allocated_macs_mutex};
                                      for (const auto& address :
                                           collect_instance_mac_addresses(*job->destination_specs))
                                          tables.allocated_macs.erase(address);
                                  }
                                  // The name stays reserved until its resources are released, so
                                  // that a new instance cannot take it halfway through. The note
                                  // goes last: a crash during the clean-up still finds it.
                                  runner.release_resources(destination);
                                  tables.preparing_instances.erase(destination);
                                  runner.forget_instance_operation(destination);
                              });
            };
            // Reserved only after every check has passed, so a refused request leaves no
            // reservation behind. From here on, each failure has to go through `clean_up`.
            tables.preparing_instances.insert(destination_name);
            try
            {
                job->destination_specs =
                    make_clone_specs(source_specs, source_name, destination_name,
                                     tables.allocated_macs, tables.allocated_macs_mutex);
                // A crash before the clone's record is written takes back what it made.
                runner.note_instance_operation(destination_name, "clone");
            }
            catch (...)
            {
                clean_up();
                // No worker has been started yet, so the completion will not run: the clean-up is
                // done here and the error passed on to the runner.
                throw;
            }

            runner.run_turn_work(
                turn, context, failures::clone,
                [this, job]() -> AsyncOperationStatus
                {
                    // The order matters: the vault first gets an image record under the clone's
                    // name, `fetch_image_for` then looks the image up by that name, and the
                    // factory needs that image to make the instance.
                    config.vault->clone(job->source, job->destination);
                    utils::fault_point("clone.image-recorded");
                    const auto image = runner.fetch_image_for(job->destination);
                    job->vm = config.factory->clone_instance(
                        job->source_specs, *job->destination_specs, job->source, job->destination,
                        image, *config.ssh_key_provider, runner.status_monitor());
                    // Turned into a failure here, so that the completion takes the clean-up path
                    // and does not call a null instance.
                    if (!job->vm)
                        throw std::runtime_error{fmt::format(
                            "the backend made no instance for the clone \"{}\"", job->destination)};
                    utils::fault_point("clone.copied");
                    // The completion records the clone and completes the call.
                    return {grpc::Status::OK, nullptr};
                },
                [this, job, server, context, clean_up](const AsyncOperationStatus& result)
                {
                    // A context means that the worker failed and the call already has its status,
                    // so only the clean-up remains.
                    if (result.context)
                    {
                        clean_up();
                        return;
                    }
                    auto status = grpc::Status::OK;
                    try
                    {
                        const auto& destination = job->destination;
                        const auto source = tables.instance_specs.find(job->source);
                        if (source == tables.instance_specs.end())
                            throw std::runtime_error{fmt::format(
                                "instance \"{}\" went away during its clone", job->source)};
                        tables.instance_specs[destination] = *job->destination_specs;
                        tables.operative_instances[destination] = job->vm;
                        // What the new instance object reported of its state on the worker came
                        // before its record, which did not take it: it reports again.
                        job->vm->update_state();
                        ++source->second.clone_count;

                        tables.preparing_instances.erase(destination);
                        // The note is dropped only once the records are written. If the write
                        // throws, or the mount refresh after it, the handler below takes the clone
                        // back.
                        runner.persist_instances();
                        runner.forget_instance_operation(destination);
                        mounts.refresh_mounts_for(destination);

                        CloneReply reply;
                        reply.set_reply_message(
                            fmt::format("Cloned from {} to {}.\n", job->source, destination));
                        // The result is not looked at: a client that has gone away by now leaves
                        // the finished clone in place.
                        server->Write(reply);
                    }
                    catch (...)
                    {
                        clean_up();
                        // Still describes the error that led here, as `clean_up` lets none of its
                        // own escape.
                        status = status_of_current(failures::clone);
                    }
                    context->set_status(status);
                });
            return std::nullopt;
        });
}

// The Daemon's slots of the family.

void Daemon::snapshot(const SnapshotRequest* request,
                      ServerStream<SnapshotReply, SnapshotRequest>* server,
                      DaemonRpcContext* context)
{
    // This slot and the two below only forward. Their return does not mean that the request is
    // done: the outcome reaches the client later, through `context`.
    snapshot_requests->snapshot(request, server, context);
}

void Daemon::restore(const RestoreRequest* request,
                     ServerStream<RestoreReply, RestoreRequest>* server, DaemonRpcContext* context)
{
    snapshot_requests->restore(request, server, context);
}

void Daemon::clone(const CloneRequest* request, ServerStream<CloneReply, CloneRequest>* server,
                   DaemonRpcContext* context)
{
    snapshot_requests->clone(request, server, context);
}
} // namespace kestrovia
