#include "zone_requests.h"

#include "daemon_calls.h"
#include "daemon_status.h"
#include "instance_readiness.h"
#include "mount_requests.h"

#include <kestrovia/availability_zone.h>
#include <kestrovia/availability_zone_manager.h>
#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/utils/fault_point.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/vm_factory.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";
constexpr auto unsupported_message = "Feature is not supported in this backend";
constexpr std::chrono::seconds start_timeout{300};

using ZoneList = std::vector<std::reference_wrapper<AvailabilityZone>>;

// The operative instances in one of the zones, in the table's order.
std::vector<InstanceEntry> instances_in_zones(InstanceMap& operative, const ZoneList& zones)
{
    std::vector<InstanceEntry> found;
    for (auto entry = operative.begin(); entry != operative.end(); ++entry)
    {
        const auto& zone_name = entry->second->get_zone().get_name();
        if (std::any_of(zones.begin(), zones.end(),
                        [&zone_name](const AvailabilityZone& zone)
                        { return zone.get_name() == zone_name; }))
            found.push_back(entry);
    }
    return found;
}
} // namespace

ZoneRequests::ZoneRequests(DaemonTables& tables, const DaemonConfig& config, RequestRunner& runner,
                           InstanceReadiness& readiness, MountRequests& mounts)
    : tables{tables}, config{config}, runner{runner}, readiness{readiness}, mount_requests{mounts}
{
}

void ZoneRequests::zones(const ZonesRequest*, ServerStream<ZonesReply, ZonesRequest>* server,
                         DaemonRpcContext* context)
{
    try
    {
        if (!config.factory->supports_availability_zones())
        {
            context->set_status(
                grpc::Status{grpc::StatusCode::FAILED_PRECONDITION, unsupported_message});
            return;
        }

        ZonesReply reply;
        const auto& manager = *config.az_manager;
        for (const AvailabilityZone& zone : manager.get_zones())
        {
            auto& entry = *reply.add_zones();
            entry.set_name(zone.get_name());
            entry.set_available(zone.is_available());
            entry.set_subnet(fmt::format("{}/{}", zone.get_subnet().address(),
                                         zone.get_subnet().prefix_length()));
        }
        server->Write(reply);
        context->set_status(grpc::Status::OK);
    }
    catch (...)
    {
        context->set_status(status_of_current(failures::precondition));
    }
}

// The instances of a zone that goes power off, those of one that comes back boot again: both on
// a worker, every instance's turn held (a zone holds any of them), while the daemon answers the
// others. The waits for the guests that boot come after the turn.
void ZoneRequests::zones_state(const ZonesStateRequest* request,
                               ServerStream<ZonesStateReply, ZonesStateRequest>*,
                               DaemonRpcContext* context)
{
    runner.request_in_turn(
        {}, context, failures::zones_state,
        [this, request, context](const TurnPtr& turn) -> TurnOutcome
        {
            if (!config.factory->supports_availability_zones())
                return failed_precondition(unsupported_message);

            auto& manager = *config.az_manager;
            ZoneList zones;
            if (request->zones().empty())
                for (AvailabilityZone& zone : manager.get_zones())
                    zones.emplace_back(zone);
            else
                for (const auto& name : request->zones())
                    zones.emplace_back(manager.get_zone(name));

            const bool available = request->available();
            std::vector<std::shared_ptr<VirtualMachine>> affected;
            // The mounts of the instances that go down, ended once their instance is off.
            std::map<std::string,
                     std::vector<std::pair<std::string, std::shared_ptr<MountHandler>>>>
                mounts;
            for (const auto& entry : instances_in_zones(tables.operative_instances, zones))
            {
                // A countdown to a stop has nothing left to stop.
                if (!available)
                {
                    tables.delayed_shutdowns.erase(entry->first);
                    mounts[entry->first] = mount_requests.instance_dependent_mounts(entry->first);
                }
                affected.push_back(entry->second);
            }

            // The instances that boot again, for their readiness waits.
            auto started = std::make_shared<std::vector<std::string>>();
            runner.run_turn_work(
                turn, context, failures::internal,
                [zones, affected = std::move(affected), mounts = std::move(mounts), available,
                 started, context]() -> AsyncOperationStatus
                {
                    // What each zone was, so that a failure can put it back.
                    std::map<std::string, bool> was_available;
                    for (const AvailabilityZone& zone : zones)
                        was_available.emplace(zone.get_name(), zone.is_available());

                    // A zone comes up before its instances start and goes down once they are
                    // off, so that a daemon that dies in between leaves no guest running in a
                    // zone recorded as down: the next one would show it unavailable and refuse
                    // to stop it.
                    if (available)
                        for (AvailabilityZone& zone : zones)
                            zone.set_available(true);

                    grpc::Status status;
                    for (const auto& vm : affected)
                    {
                        try
                        {
                            if (!available)
                            {
                                vm->set_available(false);
                                // Their servers would stay for an instance that is off.
                                stop_mounts(vm->vm_name(), mounts.at(vm->vm_name()));
                            }
                            else if (vm->set_available(true))
                            {
                                vm->start();
                                started->push_back(vm->vm_name());
                            }
                        }
                        catch (const std::exception& e)
                        {
                            status = grpc::Status{grpc::StatusCode::ABORTED, e.what()};
                            break;
                        }
                    }

                    utils::fault_point("zones.instances-changed");
                    if (!status.ok())
                    {
                        // Every instance goes back to what its zone was: instances of a zone that
                        // was available run again if they ran before, those of a zone that was not
                        // are unavailable again. One that cannot be put back does not stop the
                        // others.
                        started->clear();
                        for (const auto& vm : affected)
                            top_catch_all(category,
                                          [&]
                                          {
                                              if (!was_available.at(vm->get_zone().get_name()))
                                              {
                                                  vm->set_available(false);
                                                  return;
                                              }
                                              if (vm->set_available(true))
                                              {
                                                  vm->start();
                                                  started->push_back(vm->vm_name());
                                              }
                                          });
                        for (AvailabilityZone& zone : zones)
                            top_catch_all(
                                category,
                                [&] { zone.set_available(was_available.at(zone.get_name())); });
                        return {status, context};
                    }

                    for (AvailabilityZone& zone : zones)
                        zone.set_available(available);
                    return {grpc::Status::OK, context};
                },
                [this, started](const AsyncOperationStatus&)
                { readiness.wait_until_ready(std::move(*started), start_timeout); });
            return std::nullopt;
        });
}

// The Daemon's slots of the family.

void Daemon::zones(const ZonesRequest* request, ServerStream<ZonesReply, ZonesRequest>* server,
                   DaemonRpcContext* context)
{
    zone_requests->zones(request, server, context);
}

void Daemon::zones_state(const ZonesStateRequest* request,
                         ServerStream<ZonesStateReply, ZonesStateRequest>* server,
                         DaemonRpcContext* context)
{
    zone_requests->zones_state(request, server, context);
}
} // namespace kestrovia
