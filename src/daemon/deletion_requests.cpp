/*
 * Deletes, recovers and purges instances and their snapshots, each request within a turn of the
 * instances it names. A deletion looks up its instances, may ask the user to confirm the loss of
 * snapshots, and then takes the instances one after another. Tables are read and changed in the
 * turn's steps, while waiting for the user and powering off happen on a worker that gets only
 * copies or pointers of what it needs. Since the tables may change during such a wait, instances
 * are remembered by name and looked up again afterwards. The instance database is written once at
 * the end, or on failure if something had already changed.
 */
#include "deletion_requests.h"

#include "daemon_calls.h"
#include "daemon_status.h"
#include "legacy_driver_notice.h"
#include "mount_requests.h"
#include "snapshot_choice.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/mount_handler.h>
#include <kestrovia/rpc/error_list.h>
#include <kestrovia/snapshot.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/virtual_machine_exceptions.h>
#include <kestrovia/vm_specs.h>

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace kestrovia
{
namespace
{
using State = VirtualMachine::State;

constexpr auto category = "daemon";

// Naming an instance that was not deleted gives a message with an OK code instead of a failure;
// the other two cases are treated as in any request whose instances must exist.
const SelectionPolicy recover_policy{
    {grpc::StatusCode::OK, "instance \"{}\" does not need to be recovered"},
    must_exist.on_deleted,
    must_exist.on_missing};

// Writes the instance database on the way out of a call that failed part of the way, when it had
// already changed something: what was done stays done on disk as in memory. The call's own
// successful end persists by itself, so that a failure to write reaches its caller.
class PersistOnFailure
{
public:
    explicit PersistOnFailure(RequestRunner& runner) : runner{runner} {}
    // This may run while an exception unwinds the stack, where a second one leaving a destructor
    // would terminate the daemon; hence the catch-all around the write.
    ~PersistOnFailure()
    {
        if (changed)
            top_catch_all(category, [this] { runner.persist_instances(); });
    }
    PersistOnFailure(const PersistOnFailure&) = delete;
    PersistOnFailure& operator=(const PersistOnFailure&) = delete;

    void mark() { changed = true; }
    bool marked() const { return changed; }
    void dismiss() { changed = false; }

private:
    RequestRunner& runner;
    bool changed{false};
};
} // namespace

// Folds the request's pairs into one choice for each instance, dropping repeated snapshot names.
// The pairs (a), (a, s1), (a, s1), (b, s2) give a the whole instance together with [s1], and b
// only [s2]. A pair without a snapshot name marks the whole instance but leaves the names gathered
// so far in place.
SnapshotChoices
map_snapshots_to_instances(const google::protobuf::RepeatedPtrField<InstanceSnapshotPair>& pairs)
{
    SnapshotChoices choices;
    for (const auto& pair : pairs)
    {
        auto& choice = choices[pair.instance_name()];
        if (!pair.has_snapshot_name())
            choice.entire_instance = true;
        else if (std::find(choice.snapshot_names.begin(), choice.snapshot_names.end(),
                           pair.snapshot_name()) == choice.snapshot_names.end())
            choice.snapshot_names.push_back(pair.snapshot_name());
    }
    return choices;
}

const SnapshotChoice& choice_for(const SnapshotChoices& choices, const std::string& name)
{
    // An instance absent from the choices was selected without being named, as when a request
    // lists none and all are meant, so it is taken whole. The object is static because a reference
    // to it is returned; any other result refers into choices and lives only as long as they do.
    static const SnapshotChoice whole_instance{{}, true};
    const auto found = choices.find(name);
    return found == choices.end() ? whole_instance : found->second;
}

// Tells whether snapshots were named for any selected instance, which decides if the user must be
// asked. It runs before the first deletion, so an exception from here leaves every instance and
// snapshot as it was.
bool check_snapshot_deletions(const InstanceSelection& selection, const SnapshotChoices& choices,
                              bool purge)
{
    bool any = false;
    std::vector<std::string> of_deleted;
    for (const auto& entry : selection.deleted)
    {
        const auto& choice = choice_for(choices, entry->first);
        for (const auto& snapshot : choice.snapshot_names)
        {
            any = true;
            // Snapshots of a deleted instance may be named only if the whole instance is purged
            // along with them. For a deleted instance a with snapshot s1, asking for a and a.s1
            // with purge passes, while a.s1 alone, or both without purge, puts "a.s1" on the list.
            // The names are gathered so that one error shows them all.
            if (!choice.entire_instance || !purge)
                of_deleted.push_back(fmt::format("{}.{}", entry->first, snapshot));
            entry->second->get_snapshot(snapshot);
        }
    }
    if (!of_deleted.empty())
        throw std::runtime_error{fmt::format("Cannot delete snapshots of deleted instances: {}",
                                             join_listed(of_deleted))};

    for (const auto& entry : selection.operative)
    {
        for (const auto& snapshot : choice_for(choices, entry->first).snapshot_names)
        {
            any = true;
            entry->second->get_snapshot(snapshot);
        }
    }
    return any;
}

DeletionRequests::DeletionRequests(DaemonTables& tables, RequestRunner& runner,
                                   MountRequests& mounts)
    : tables{tables}, runner{runner}, mounts{mounts}
{
}

// Collects from the tables what the power-off needs, so that the worker need not read them.
// Nothing is returned if there is nothing left to do; a Deletion with a null vm means that no
// power-off is needed and the tables can be changed at once.
std::optional<DeletionRequests::Deletion>
DeletionRequests::prepare_deletion(InstanceEntry entry, bool deleted, bool purge)
{
    const auto& name = entry->first;
    const auto record = tables.instance_specs.find(name);
    // The record's own mark decides here. The parameter deleted only says which table the entry
    // came from, and is passed on so that delete_instance searches the same one.
    const bool already_deleted = record != tables.instance_specs.end() && record->second.deleted;
    if (already_deleted)
    {
        logging::log_debug(category, "Instance is already deleted: {}", name);
        if (!purge)
            return std::nullopt;
        return Deletion{name, deleted, nullptr, {}, nullptr};
    }

    logging::log_debug(category, "Deleting instance: {}", name);
    // A countdown left behind would act on an instance that is gone; its cancellation reaches
    // the guest before the instance goes down.
    tables.delayed_shutdowns.erase(name);
    Deletion deletion{name, deleted, entry->second, {}, runner.shutdown_messages_for(name)};
    const auto handlers = tables.mount_handlers.find(name);
    // The handlers are copied because the worker stops them while the table stays with the
    // daemon's thread.
    if (handlers != tables.mount_handlers.end())
        deletion.mounts.assign(handlers->second.begin(), handlers->second.end());
    return deletion;
}

// Runs on a worker and touches only what the Deletion holds, never the tables. The order matters:
// queued messages, such as the cancellation of a countdown, need a guest that is still up, and the
// mounts are stopped before the instance goes down under them.
void DeletionRequests::power_off_for_deletion(const Deletion& deletion, bool purge)
{
    if (deletion.messages)
        deletion.messages->flush();
    stop_mounts(deletion.name, deletion.mounts);
    deletion.vm->shutdown(purge ? ShutdownPolicy::Poweroff : ShutdownPolicy::Halt);
}

// Carries out the table changes once the instance is down, or at once if it was deleted before.
// The result tells whether anything changed; an entry that has vanished in the meantime gives
// false and is not reported as purged.
bool DeletionRequests::delete_instance(const Deletion& deletion, bool purge, DeleteReply& reply)
{
    const auto& name = deletion.name;
    auto& table = deletion.deleted ? tables.deleted_instances : tables.operative_instances;
    const auto entry = table.find(name);
    if (entry == table.end())
        return false;
    // This copy keeps the object alive while its entry moves from one table to the other.
    const auto vm = entry->second;
    if (deletion.vm)
    {
        // The mounts stopped with the instance; nothing is sent to it any more.
        tables.mount_handlers.erase(name);
        runner.close_shutdown_messages(name);
    }

    if (purge)
    {
        reply.add_purged_instances(name);
        runner.release_resources(name);
        logging::log_debug(category, "Instance purged: {}", name);
        tables.mount_handlers.erase(name);
    }
    else
    {
        const auto record = tables.instance_specs.find(name);
        if (record != tables.instance_specs.end())
            record->second.deleted = true;
        tables.deleted_instances[name] = vm;
        logging::log_debug(category, "Instance deleted: {}", name);
    }
    // The name belongs to the Deletion, not to the entry, so it stays valid when the entry goes.
    // The erase comes last, after release_resources or the move to the deleted table has
    // succeeded; if one of them throws, the instance is still found in its old table.
    table.erase(name);
    return true;
}

// The state of one deletion request, shared by the callbacks that carry it from one power-off to
// the next. The server, and the context below it, are borrowed pointers that must stay valid until
// the turn has ended.
struct DeletionRequests::DeletionRun
{
    struct Instance
    {
        // A name and not an iterator, since an iterator could go stale while a power-off is under
        // way.
        std::string name;
        bool deleted{false};
        SnapshotChoice choice;
    };
    std::vector<Instance> instances;
    bool purge{false};
    // Whether the tables changed: the instance database is written at the end, also after a
    // failure part of the way.
    bool changed{false};
    // Gathers the purged names over the whole run and is written once, after the database.
    DeleteReply reply;
    ServerStream<DeleteReply, DeleteRequest>* server{nullptr};
    DaemonRpcContext* context{nullptr};
    TurnPtr turn;
};

void DeletionRequests::delete_instances(const DeleteRequest* request,
                                        ServerStream<DeleteReply, DeleteRequest>* server,
                                        DaemonRpcContext* context)
{
    runner.request_in_turn(
        RequestRunner::turn_names_by_instance(request->instance_snapshot_pairs()), context,
        failures::stop_or_delete,
        [this, request, server, context](const TurnPtr& turn)
        { return begin_deletion(*request, server, context, turn, false); });
}

// Runs once for a request, or a second time with confirmed set after the user has agreed. The
// second pass selects the instances anew but neither checks the snapshots nor asks again.
DeletionRequests::TurnOutcome
DeletionRequests::begin_deletion(const DeleteRequest& request,
                                 ServerStream<DeleteReply, DeleteRequest>* server,
                                 DaemonRpcContext* context, const TurnPtr& turn, bool confirmed)
{
    auto [selection, status] = select_named_instances(
        tables.operative_instances, tables.deleted_instances, request.instance_snapshot_pairs(),
        SelectionDefault::all, must_exist);
    if (!status.ok())
    {
        server->Write(DeleteReply{});
        return status;
    }

    const auto choices = map_snapshots_to_instances(request.instance_snapshot_pairs());
    const bool purge = request.purge();
    // The check stands before the purge test so that its errors are also raised for a purge. The
    // question comes only if snapshots were named, the request does not purge and it carries no
    // consent yet: deleting a.s1 asks, deleting a alone or purging a.s1 does not.
    if (!confirmed && check_snapshot_deletions(selection, choices, purge) && !purge &&
        !request.purge_snapshots())
    {
        // The user answers at leisure: the question waits on a worker, and the deletion goes
        // on from a new look at the tables, in the same turn.
        runner.run_turn_step(
            turn, context, failures::stop_or_delete,
            [server]
            {
                DeleteReply question;
                question.set_confirm_snapshot_purging(true);
                if (!server->Write(question))
                    return grpc::Status{grpc::StatusCode::INTERNAL,
                                        "Cannot request confirmation from client. Aborting..."};
                DeleteRequest answer;
                if (!server->Read(&answer))
                    return grpc::Status{grpc::StatusCode::INTERNAL,
                                        "Cannot get confirmation from client. Aborting..."};
                if (!answer.purge_snapshots())
                    return grpc::Status{grpc::StatusCode::CANCELLED, "Cancelled."};
                return grpc::Status::OK;
            },
            [this, request = &request, server, context,
             turn](const grpc::Status& answer) -> TurnOutcome
            {
                // A refusal or a broken connection ends the call here, before anything was
                // deleted.
                if (!answer.ok())
                    return answer;
                return begin_deletion(*request, server, context, turn, true);
            });
        // The turn stays open while the question waits; the callback above settles it.
        return std::nullopt;
    }

    // The deleted ones come first: deleting an operative one adds to the deleted table.
    auto run = std::make_shared<DeletionRun>();
    run->purge = purge;
    run->server = server;
    run->context = context;
    run->turn = turn;
    for (const auto* entries : {&selection.deleted, &selection.operative})
        for (const auto& entry : *entries)
            run->instances.push_back(
                {entry->first, entries == &selection.deleted, choice_for(choices, entry->first)});
    return delete_in_order(run, 0);
}

// Works through the instances from index next until one needs a power-off, hands that to a worker
// and returns nothing; the callback goes on with next + 1. Purging an already deleted a and the
// operative b and c handles a in the loop, stops at index 1 for b, resumes at 2 for c, and the
// call with index 3 finds the list finished and ends the run. So one request never has two
// power-offs under way.
DeletionRequests::TurnOutcome
DeletionRequests::delete_in_order(const std::shared_ptr<DeletionRun>& run, std::size_t next)
{
    try
    {
        for (; next < run->instances.size(); ++next)
        {
            const auto& instance = run->instances[next];
            auto& table = instance.deleted ? tables.deleted_instances : tables.operative_instances;
            // Looked up afresh: the tables may have changed while a power-off was under way.
            const auto entry = table.find(instance.name);
            if (entry == table.end())
                continue;

            // A purge of the whole instance takes its snapshots along, so named ones are deleted
            // singly only in the other cases. If only snapshots were named, the instance itself is
            // left alone just below.
            if (!instance.choice.entire_instance || !run->purge)
                for (const auto& snapshot : instance.choice.snapshot_names)
                    entry->second->delete_snapshot(snapshot);
            if (!instance.choice.entire_instance)
                continue;

            auto deletion = prepare_deletion(entry, instance.deleted, run->purge);
            if (!deletion)
                continue;
            if (!deletion->vm)
            {
                // The |= keeps an earlier true, so a later instance that changed nothing cannot
                // hide that the database must be written.
                run->changed |= delete_instance(*deletion, run->purge, run->reply);
                continue;
            }

            // Shared because the worker reads it first and the callback then uses the same data
            // for the table changes.
            auto down = std::make_shared<Deletion>(std::move(*deletion));
            runner.run_turn_step(
                run->turn, run->context, failures::stop_or_delete,
                [down, purge = run->purge]
                {
                    power_off_for_deletion(*down, purge);
                    return grpc::Status::OK;
                },
                [this, run, down, next](const grpc::Status& status) -> TurnOutcome
                {
                    // A failed power-off ends the whole run: this instance stays in its table, the
                    // later ones are not touched, and those already deleted stay deleted.
                    if (!status.ok())
                        return deletion_outcome(*run, status);
                    try
                    {
                        run->changed |= delete_instance(*down, run->purge, run->reply);
                    }
                    catch (...)
                    {
                        return deletion_outcome(*run, status_of_current(failures::internal));
                    }
                    // A purged instance's object goes with its last holder, and what its
                    // compute system left goes with it: now, before the next instance and the
                    // reply.
                    *down = Deletion{};
                    return delete_in_order(run, next + 1);
                });
            return std::nullopt;
        }
    }
    catch (...)
    {
        // Reached by a snapshot that could not be deleted or a failed preparation; going through
        // deletion_outcome still saves what earlier instances changed.
        return deletion_outcome(*run, status_of_current(failures::stop_or_delete));
    }
    return deletion_outcome(*run, grpc::Status::OK);
}

// The single way out of a run. Only deleting an instance sets changed, so a run that removed
// nothing but snapshots does not write the database here.
grpc::Status DeletionRequests::deletion_outcome(const DeletionRun& run, const grpc::Status& status)
{
    if (!status.ok())
    {
        // What was done before the failure stays done on disk as in memory.
        if (run.changed)
            top_catch_all(category, [this] { runner.persist_instances(); });
        return status;
    }
    // The database is written before the reply, so the client does not read of purged instances
    // that the disk still lists. If either step throws, the call fails instead of ending with OK.
    try
    {
        if (run.changed)
            runner.persist_instances();
        run.server->Write(run.reply);
    }
    catch (...)
    {
        return status_of_current(failures::internal);
    }
    return status;
}

void DeletionRequests::recover(const RecoverRequest* request,
                               ServerStream<RecoverReply, RecoverRequest>* server,
                               DaemonRpcContext* context)
{
    runner.request_in_turn(RequestRunner::turn_names(request->instance_names().instance_name()),
                           context, failures::precondition,
                           [this, request, server](const TurnPtr&) -> TurnOutcome
                           {
                               send_legacy_driver_warning(server);
                               const auto [selection, status] = select_named_instances(
                                   tables.operative_instances, tables.deleted_instances,
                                   request->instance_names().instance_name(),
                                   SelectionDefault::deleted, recover_policy);
                               if (!status.ok())
                                   return status;
                               for (const auto& entry : selection.deleted)
                               {
                                   // Name and object are copied first, because the erase below
                                   // invalidates this entry. The selection holds further entries
                                   // of the same table, so erasing one must leave the others
                                   // valid.
                                   const auto name = entry->first;
                                   const auto vm = entry->second;
                                   tables.instance_specs[name].deleted = false;
                                   tables.deleted_instances.erase(entry);
                                   tables.operative_instances[name] = vm;
                                   // The instance is already back in the operative table at this
                                   // point.
                                   mounts.refresh_mounts_for(name);
                                   logging::log_debug(category, "Instance recovered: {}", name);
                               }
                               runner.persist_instances();
                               return status;
                           });
}

void DeletionRequests::purge(const PurgeRequest*, ServerStream<PurgeReply, PurgeRequest>* server,
                             DaemonRpcContext* context)
{
    // The empty list makes this a turn for all instances, as the loop empties the entire table of
    // deleted ones.
    runner.request_in_turn({}, context, failures::precondition,
                           [this, server](const TurnPtr&) -> TurnOutcome
                           {
                               PurgeReply reply;
                               {
                                   PersistOnFailure persist{runner};
                                   // Marked before the first instance, because release_resources
                                   // may fail after it has already changed something.
                                   persist.mark();
                                   // Each instance leaves the table as soon as its resources are
                                   // gone: a failure part of the way leaves no object behind whose
                                   // record was erased.
                                   while (!tables.deleted_instances.empty())
                                   {
                                       // The first entry is fetched anew in each round, as the
                                       // erase at the end invalidates it.
                                       const auto entry = tables.deleted_instances.begin();
                                       const auto name = entry->first;
                                       runner.release_resources(name);
                                       reply.add_purged_instances(name);
                                       logging::log_debug(category, "Instance purged: {}", name);
                                       tables.mount_handlers.erase(name);
                                       tables.deleted_instances.erase(entry);
                                       persist.mark();
                                   }
                                   // All went well, so the guard stays quiet and the write below
                                   // is the only one; its failure can then become the call's
                                   // status.
                                   persist.dismiss();
                               }
                               runner.persist_instances();
                               server->Write(reply);
                               return grpc::Status::OK;
                           });
}

// The Daemon's slots of the family.

void Daemon::delet(const DeleteRequest* request, ServerStream<DeleteReply, DeleteRequest>* server,
                   DaemonRpcContext* context)
{
    // The outcome reaches the client through the context when the turn settles, so a return from
    // here does not mean that the deletion is done.
    deletion_requests->delete_instances(request, server, context);
}

void Daemon::recover(const RecoverRequest* request,
                     ServerStream<RecoverReply, RecoverRequest>* server, DaemonRpcContext* context)
{
    deletion_requests->recover(request, server, context);
}

void Daemon::purge(const PurgeRequest* request, ServerStream<PurgeReply, PurgeRequest>* server,
                   DaemonRpcContext* context)
{
    deletion_requests->purge(request, server, context);
}
} // namespace kestrovia
