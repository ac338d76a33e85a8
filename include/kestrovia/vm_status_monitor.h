// How an instance object reports back to the daemon that owns it: state changes and backend
// metadata that must survive a restart of the daemon, and a restart of the instance itself.
#pragma once

#include <kestrovia/virtual_machine.h>

#include <boost/json/object.hpp>

#include <string>

namespace kestrovia
{
class VMStatusMonitor
{
public:
    virtual ~VMStatusMonitor() = default;

    virtual void on_suspend() = 0;
    // The instance restarted: bring it back into service (mounts, readiness).
    virtual void on_restart(const std::string& name) = 0;
    // Called from whatever thread the backend observed the change on.
    virtual void store_instance_state(const std::string& name, VirtualMachine::State state) = 0;
    virtual void store_instance_metadata(const std::string& name,
                                         const boost::json::object& metadata) = 0;
    virtual boost::json::object read_instance_metadata(const std::string& name) = 0;

protected:
    VMStatusMonitor() = default;
    VMStatusMonitor(const VMStatusMonitor&) = default;
    VMStatusMonitor& operator=(const VMStatusMonitor&) = default;
};
} // namespace kestrovia
