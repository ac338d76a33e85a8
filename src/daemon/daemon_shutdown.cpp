// The stop messages of an instance, which a stop, a restart, a countdown and a delete share.
#include "daemon_calls.h"

#include <kestrovia/daemon/delayed_shutdown_timer.h>

namespace kestrovia
{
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
