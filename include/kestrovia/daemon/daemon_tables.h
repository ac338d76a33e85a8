// The tables the daemon's event loop owns: the instance records, the instance objects and what
// each request family keeps about the instances by name. One per daemon, owned by it; read and
// changed only on the event loop, but for `allocated_macs`, which creation workers share under
// `allocated_macs_mutex`.
//
// Order. An instance object reports from its destructor (a running one is saved and tells its new
// state), and that report rewrites the records and each instance's own copy of its record: it
// reads the daemon's config and every plain table here. So the instance objects must go while
// all of those still exist, and before anything they point into goes:
// - the daemon declares its tables after its config (they go before it: the instance objects use
//   the backend that the config owns) and before its servers, pools and watchers (whose work and
//   completions use the tables);
// - here the plain tables come first, the instance objects next, and what points to an instance
//   object (its messages, its countdown, its mounts, the turns' pending steps) last;
// - release_instances, at the daemon's stop and again from the destructor, empties the tables
//   that hold instance objects in that order before any member goes, so that an instance's last
//   report finds every table whole and nothing reaches an instance that is half gone.
// The settings handlers hold references to the records and the instance tables: the daemon
// unregisters them before its tables go.
#pragma once

#include <kestrovia/daemon/delayed_shutdown_timer.h>
#include <kestrovia/daemon/instance_database.h>
#include <kestrovia/daemon/instance_map.h>
#include <kestrovia/daemon/instance_turns.h>
#include <kestrovia/daemon/mac_address_set.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kestrovia
{
class MountHandler;

struct DaemonTables : private DisabledCopyMove
{
    explicit DaemonTables(InstanceTable records);
    ~DaemonTables();

    // What points to an instance object goes: its countdown (cancelled: the instance runs on),
    // its mounts, its messages.
    void release_what_points_to_instances();
    // The instance objects go, what points to them first; the records stay.
    void release_instances();

    // Plain tables.

    // Every instance's record, as the instance database holds it.
    InstanceTable instance_specs;
    // Why each instance that start-up could not match (its record, image or disks) is
    // unavailable; such an instance is an UnavailableInstance in its table.
    std::unordered_map<std::string, std::string> unavailable_reasons;
    // The text of each instance's own copy of its record as last written to its folder.
    std::unordered_map<std::string, std::string> written_instance_copies;
    // The launches that a crash cut short after their record existed: start-up finishes them.
    std::unordered_set<std::string> interrupted_launches;
    // The restores whose disks were reverted but whose record could not be written (a full
    // disk): their notes stay until a write of the records goes through.
    std::unordered_set<std::string> unrecorded_restores;
    // The instances being made: their names are taken, they have no object yet.
    std::unordered_set<std::string> preparing_instances;
    // The networks the client has agreed may be bridged, for the set under way.
    std::unordered_set<std::string> bridge_authorizations;
    // The graceful stops under way, by instance.
    std::unordered_map<std::string, int> graceful_stops;
    // The guests whose last query outlasted the limit of the call that asked: calls are not held
    // up for them again (they are still asked, their figures left out) until one answers or a
    // turn on the instance ends.
    std::unordered_set<std::string> silent_guests;
    // Read and changed by creation workers too: only under allocated_macs_mutex, which is never
    // held across any other wait.
    MacAddressSet allocated_macs;
    std::mutex allocated_macs_mutex;

    // The instance objects.
    InstanceMap operative_instances;
    InstanceMap deleted_instances;

    // What points to an instance object.

    // What the delayed stops tell each instance's users, sent from the pool in order; made on
    // first use (none for a name without an instance object). Closed when the instance is
    // deleted and when the daemon goes down: nothing reaches the guest after that. Each holds
    // its instance object.
    std::unordered_map<std::string, std::shared_ptr<ShutdownMessages>> shutdown_messages;
    std::unordered_map<std::string, std::unique_ptr<DelayedShutdownTimer>> delayed_shutdowns;
    // Shared, so that a readiness task keeps a handler alive while the table drops it.
    std::unordered_map<std::string, std::unordered_map<std::string, std::shared_ptr<MountHandler>>>
        mount_handlers;
    // Idle once the daemon's operations are over; a step still waiting would hold what it needs.
    InstanceTurns instance_turns;
};
} // namespace kestrovia
