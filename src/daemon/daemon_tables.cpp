#include <kestrovia/daemon/daemon_tables.h>
#include <kestrovia/mount_handler.h>
#include <kestrovia/utils/top_catch_all.h>

#include <utility>

namespace kestrovia
{
DaemonTables::DaemonTables(InstanceTable records) : instance_specs{std::move(records)} {}

DaemonTables::~DaemonTables()
{
    top_catch_all("daemon", [this] { release_instances(); });
}

void DaemonTables::release_what_points_to_instances()
{
    // A countdown that goes announces its cancellation: nothing more reaches the guests.
    for (const auto& [name, messages] : shutdown_messages)
        messages->close();
    mount_handlers.clear();
    delayed_shutdowns.clear();
    // The messages hold their instance too.
    auto messages = std::exchange(shutdown_messages, {});
    messages.clear();
}

void DaemonTables::release_instances()
{
    // What points to an instance goes before it.
    release_what_points_to_instances();
    // A running instance is saved as its object goes and reports its new state from there, on
    // the daemon's thread: the report is written at once, with every instance's own copy of its
    // record, which reads the other tables. The tables are emptied before the objects go, so that
    // nothing reaches an instance that is half gone.
    auto deleted = std::exchange(deleted_instances, {});
    auto operative = std::exchange(operative_instances, {});
    deleted.clear();
    operative.clear();
}
} // namespace kestrovia
