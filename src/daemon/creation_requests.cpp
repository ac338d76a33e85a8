/*
 * Turns a launch or create request into a recorded instance in three stages that hand over to one
 * another. The event loop checks the request and reserves the name, a pool worker builds a
 * VirtualMachineDescription, and the event loop, in the instance's turn, writes the record and the
 * object. The stages share the daemon's tables, which belong to the event loop; the worker touches
 * just the set of MAC addresses, under its mutex. A worker's failure travels through the future
 * and is raised again where the result is read, so that one roll-back serves both the making and
 * the recording. The note of the operation is written before the name is reserved and dropped
 * last.
 */
#include "creation_requests.h"

#include "daemon_calls.h"
#include "daemon_status.h"
#include "instance_creation.h"
#include "instance_readiness.h"
#include "launch_validation.h"
#include "legacy_driver_notice.h"

#include <kestrovia/availability_zone_manager.h>
#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/daemon/first_boot_config.h>
#include <kestrovia/image_vault/vm_image_vault.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/namegen/name_generator.h>
#include <kestrovia/rpc/status_details.h>
#include <kestrovia/start_exception.h>
#include <kestrovia/utils/bootquill_config.h>
#include <kestrovia/utils/disk_size.h>
#include <kestrovia/utils/fault_point.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/vm_factory.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>

namespace kestrovia
{
namespace
{
using namespace std::chrono_literals;

constexpr auto category = "daemon";
// Stands in for a request's timeout that is below one second, as an unset one is.
constexpr std::chrono::seconds default_timeout{300};

// Sends one progress text. The outcome of the write is ignored, so a client that has gone does not
// stop the creation here.
void write_create_message(ServerStream<LaunchReply, LaunchRequest>* server, const std::string& text)
{
    LaunchReply reply;
    reply.set_create_message(text);
    server->Write(reply);
}

// The MAC addresses one creation has taken from the daemon's set: given back unless the creation
// gets as far as recording its instance.
class MacReservation
{
public:
    // Holds references to both, so the set and its mutex must outlive the reservation.
    MacReservation(MacAddressSet& allocated, std::mutex& mutex) : allocated{allocated}, mutex{mutex}
    {
    }
    // Runs on the worker's way out, by return or by exception, so that a creation that fails at
    // any step before keep() gives its addresses back without a handler of its own.
    ~MacReservation()
    {
        if (!kept)
            release();
    }
    // A copy would release the same addresses a second time, perhaps after another creation had
    // taken them.
    MacReservation(const MacReservation&) = delete;
    MacReservation& operator=(const MacReservation&) = delete;

    // Fills in every missing address, refusing one that is taken; all in one step under the
    // lock, so that two creations at once never take the same address.
    void reserve(std::string& default_mac, std::vector<NetworkInterface>& interfaces)
    {
        std::lock_guard lock{mutex};
        // Requested addresses go in first, so that the ones generated below are chosen with them
        // already in the set. With one interface asking for an address and another asking for
        // none, the second cannot be given the first one's.
        for (const auto& interface : interfaces)
        {
            if (interface.mac_address.empty())
                continue;
            // The insertion is also the test: it reports false when the address was there already,
            // be it another instance's or a repeat within this request. The throw comes before the
            // address is noted in `taken`, so the release does not free an address that belongs to
            // someone else.
            if (!allocated.insert(interface.mac_address).second)
                throw std::runtime_error{
                    fmt::format("Repeated MAC address {}", interface.mac_address)};
            taken.push_back(interface.mac_address);
        }
        for (auto& interface : interfaces)
        {
            if (!interface.mac_address.empty())
                continue;
            interface.mac_address = generate_unique_mac_address(allocated);
            taken.push_back(interface.mac_address);
        }
        // The default interface is not in the list, and its address is generated in the same
        // locked step as the others.
        default_mac = generate_unique_mac_address(allocated);
        taken.push_back(default_mac);
    }

    // From here on the addresses belong to the description, and then to the record made from it;
    // Daemon::release_resources frees them from that record.
    void keep() { kept = true; }

private:
    void release()
    {
        // Called from the destructor, when reserve() has already let go of the mutex; the lock is
        // not recursive, so this must not be called while it is held.
        std::lock_guard lock{mutex};
        for (const auto& address : taken)
            allocated.erase(address);
    }

    MacAddressSet& allocated;
    std::mutex& mutex;
    // Just the addresses this reservation put in the set, which may be part of the request when
    // reserve() threw midway.
    std::vector<std::string> taken;
    bool kept{false};
};
} // namespace

CreationRequests::CreationRequests(DaemonTables& tables, const DaemonConfig& config,
                                   RequestRunner& runner, InstanceReadiness& readiness)
    : tables{tables}, config{config}, runner{runner}, readiness{readiness}
{
}

// Returning does not mean the call is complete: when the checks pass, the status is set later, by
// the completion of the worker. What is caught here is what the checks and the hand-over to the
// worker throw.
void CreationRequests::create(const LaunchRequest* request,
                              ServerStream<LaunchReply, LaunchRequest>* server,
                              DaemonRpcContext* context)
{
    try
    {
        create_vm(*request, server, context, false);
    }
    catch (...)
    {
        context->set_status(status_of_current(failures::precondition));
    }
}

// The same path as create, with the start asked for; the warning goes out before the checks, so a
// refused launch carries it as well.
void CreationRequests::launch(const LaunchRequest* request,
                              ServerStream<LaunchReply, LaunchRequest>* server,
                              DaemonRpcContext* context)
{
    try
    {
        send_legacy_driver_warning(server);
        create_vm(*request, server, context, true);
    }
    catch (const StartException& e)
    {
        const auto& name = e.name();
        runner.release_resources(name);
        tables.operative_instances.erase(name);
        runner.persist_instances();
        context->set_status(grpc::Status{grpc::StatusCode::ABORTED, e.what()});
    }
    catch (...)
    {
        context->set_status(status_of_current(failures::precondition));
    }
}

// Runs the checks on the event loop. Each refusal sets the call's status and returns before a
// note, a reservation or a worker exists, so there is nothing to undo.
void CreationRequests::create_vm(const LaunchRequest& request,
                                 ServerStream<LaunchReply, LaunchRequest>* server,
                                 DaemonRpcContext* context, bool start)
{
    auto arguments = validate_create_arguments(request, config);
    auto& factory = *config.factory;

    if (!request.zone().empty() && !factory.supports_availability_zones())
    {
        context->set_status(grpc::Status{grpc::StatusCode::FAILED_PRECONDITION,
                                         "Feature is not supported in this backend"});
        return;
    }

    // Two kinds of complaint share one status: the error codes travel as details, and what exceeds
    // the host is spelled out in the text. Two such complaints, a and b, give "Invalid arguments
    // supplied: a; b".
    if (!arguments.errors.error_codes().empty() || !arguments.beyond_host.empty())
    {
        std::string message = "Invalid arguments supplied";
        if (!arguments.beyond_host.empty())
            message += fmt::format(": {}", fmt::join(arguments.beyond_host, "; "));
        context->set_status(
            status_with_details(grpc::StatusCode::INVALID_ARGUMENT, message, arguments.errors));
        return;
    }

    // The networks are sent as a reply before the call fails, since the status says just that
    // bridges are missing. The client can then ask the user and send the request again with the
    // permission set.
    if (!arguments.networks_to_bridge.empty() && !request.permission_to_bridge())
    {
        LaunchReply reply;
        for (const auto& network : arguments.networks_to_bridge)
            reply.add_nets_need_bridging(network);
        server->Write(reply);

        LaunchError missing;
        missing.add_error_codes(LaunchError::INVALID_NETWORK);
        context->set_status(
            status_with_details(grpc::StatusCode::FAILED_PRECONDITION, "Missing bridges", missing));
        return;
    }

    // A requested name comes back as it is, which is why the tables are searched for it below.
    const auto name = unique_instance_name(request.instance_name());
    const auto zone =
        request.zone().empty() ? config.az_manager->get_automatic_zone_name() : request.zone();

    // The lookup yields a variant whose index tells which map held the name; any index but
    // missing_lookup means it is in use. A deleted instance counts, as it keeps its name until it
    // is purged.
    if (find_in_either_map(tables.operative_instances, tables.deleted_instances, name).index() !=
        missing_lookup)
    {
        context->set_status(grpc::Status{grpc::StatusCode::INVALID_ARGUMENT,
                                         fmt::format("instance \"{}\" already exists", name)});
        return;
    }
    if (tables.preparing_instances.contains(name))
    {
        context->set_status(grpc::Status{grpc::StatusCode::INVALID_ARGUMENT,
                                         fmt::format("instance \"{}\" is being prepared", name)});
        return;
    }

    // Skipped while an instance runs. A check that throws ends the request in the handler of
    // create or launch, with nothing reserved yet.
    if (!any_instance_running(tables.operative_instances))
        factory.hypervisor_health_check();

    // A timeout of 0 or -5 becomes 300 seconds, while 1 or more is taken as given. It bounds the
    // wait for readiness, not the making of the image.
    const auto timeout =
        request.timeout() < 1 ? default_timeout : std::chrono::seconds{request.timeout()};
    start_instance_creation(server, request, context, name, zone, std::move(arguments), timeout,
                            start);
}
// Reads the tables without a lock, so it belongs on the event loop.
std::string CreationRequests::unique_instance_name(const std::string& requested)
{
    // A generated name must be free everywhere, not only among the operative instances: a
    // deleted instance or one being made keeps its name.
    struct TakenNames
    {
        const DaemonTables& tables;
        bool contains(const std::string& name) const
        {
            return tables.operative_instances.contains(name) ||
                   tables.deleted_instances.contains(name) ||
                   tables.preparing_instances.contains(name) ||
                   tables.instance_specs.contains(name);
        }
    };
    // TakenNames refers to the live tables rather than copying them, and exists just for this
    // call.
    return generate_unique_instance_name(requested, *config.name_generator, TakenNames{tables});
}

void CreationRequests::start_instance_creation(ServerStream<LaunchReply, LaunchRequest>* server,
                                               const LaunchRequest& request,
                                               DaemonRpcContext* context, const std::string& name,
                                               const std::string& zone, LaunchArguments arguments,
                                               std::chrono::seconds timeout, bool start)
{
    // A record without an instance object (one held back at start-up) still owns its name.
    if (tables.instance_specs.contains(name) || creation_watchers.contains(name))
    {
        context->set_status(grpc::Status{grpc::StatusCode::INVALID_ARGUMENT,
                                         fmt::format("instance \"{}\" already exists", name)});
        return;
    }

    // Before anything of the instance exists: a crash from here on is rolled back (or the
    // launch finished) at the next start.
    try
    {
        // If the note cannot be written the call is refused here, while there is still nothing
        // that would need it.
        runner.note_instance_operation(name, "launch");
    }
    catch (const std::exception& e)
    {
        context->set_status(grpc::Status{grpc::StatusCode::FAILED_PRECONDITION, e.what()});
        return;
    }
    // Holds the name while the worker runs. make_instance removes it once the instance is
    // operative, roll_back_launch when the creation fails.
    tables.preparing_instances.insert(name);
    auto watcher = std::make_unique<QFutureWatcher<VirtualMachineDescription>>();
    // The watcher lives on the event loop until its completion has run, or the daemon's end.
    QObject::connect(
        watcher.get(), &QFutureWatcherBase::finished, watcher.get(),
        [this, server, context, name, timeout, start]
        { finish_instance_creation(server, context, name, timeout, start); },
        Qt::QueuedConnection);
    // The signal is connected before the future is set, so that a worker that ends at once is not
    // missed. The worker owns copies of the request, the name and the zone, because it outlives
    // this call; the server is a plain pointer and must stay valid until the worker is done.
    watcher->setFuture(hand_over::run(
        watcher.get(),
        [this, server, request, name, zone, arguments = std::move(arguments)]() mutable
        { return create_instance_worker(server, request, name, zone, std::move(arguments)); }));
    // Still in time for the completion even if the worker has already ended: the queued connection
    // delivers it only after control is back in the event loop.
    creation_watchers.emplace(name, std::move(watcher));
}

// Runs on a pool thread, so it must not touch the daemon's tables beyond the MAC addresses and
// their mutex. What it finds out is returned in the description, and the event loop records it.
VirtualMachineDescription
CreationRequests::create_instance_worker(ServerStream<LaunchReply, LaunchRequest>* server,
                                         const LaunchRequest& request, const std::string& name,
                                         const std::string& zone, LaunchArguments arguments)
{
    auto& factory = *config.factory;
    // Declared outside the try block so that it covers the whole of the work, including the
    // translation of the exception.
    MacReservation macs{tables.allocated_macs, tables.allocated_macs_mutex};
    try
    {
        write_create_message(server, factory.supports_availability_zones()
                                         ? fmt::format("Creating {} in {}", name, zone)
                                         : fmt::format("Creating {}", name));

        VirtualMachineDescription description;
        description.num_cores = request.num_cores();
        // No requested size becomes 0 bytes, which further down means "not asked for" rather than
        // an empty disk.
        description.disk_space = in_whole_sectors(
            MemorySize{request.disk_space().empty() ? std::string{"0b"} : request.disk_space()});
        description.vm_name = name;
        description.zone = zone;
        description.ssh_username = config.ssh_username;

        const auto vendor_data = make_first_boot_config(
            *config.ssh_key_provider, config.ssh_username, factory.backend_driver_name(), request);
        auto query = query_from_launch_request(request, name);
        description.mem_size = MemorySize::from_bytes(arguments.mem_size);

        const auto prepare = [server, &factory, &name](const VMImage& source)
        {
            write_create_message(server, "Preparing image for " + name);
            return factory.prepare_source_image(source);
        };
        // Unlike the progress texts, this passes the outcome of the write on to the vault, so that
        // a download can end when its client has gone.
        const auto monitor = [server](int type, int percentage)
        {
            LaunchReply reply;
            reply.mutable_launch_progress()->set_percent_complete(std::to_string(percentage));
            reply.mutable_launch_progress()->set_type(
                static_cast<LaunchProgress::ProgressType>(type));
            return server->Write(reply);
        };
        const auto image =
            config.vault->fetch_image(query, prepare, monitor, std::nullopt,
                                      factory.get_instance_directory(name).toStdString());
        utils::fault_point("launch.image-fetched");

        // The size can be settled only now, because the image's own virtual size is known once it
        // has been fetched. A size in the request wins over the one in the validated arguments;
        // with 0 bytes in the first and none in the second, `requested` stays empty and the check
        // decides from the image's minimum.
        const auto minimum = factory.image_virtual_size(image.path);
        std::optional<MemorySize> requested;
        if (description.disk_space.in_bytes() >= 1)
            requested = description.disk_space;
        else if (arguments.disk_size)
            requested = MemorySize::from_bytes(*arguments.disk_size);
        description.disk_space =
            check_disk_space_for_image(minimum, requested, config.data_directory);

        write_create_message(server, "Configuring " + name);
        // The order matters: the backend prepares the interfaces, then the missing addresses are
        // filled in, and only then is the list copied into the description. A copy made earlier
        // would lack the generated addresses.
        factory.prepare_networking(arguments.extra_interfaces);
        macs.reserve(description.default_mac_address, arguments.extra_interfaces);
        description.extra_interfaces = arguments.extra_interfaces;

        description.meta_data_config = make_bootquill_meta_config(name, "");
        // Absent user data becomes an empty node. Malformed YAML throws here, after the image was
        // fetched, and ends the creation like any other failure of the worker.
        auto user_data = request.bootquill_user_data().empty()
                             ? YAML::Node{}
                             : YAML::Load(request.bootquill_user_data());
        prepare_user_data_config(user_data, vendor_data);
        description.user_data_config = user_data;
        description.vendor_data_config = vendor_data;
        // A request without a core count arrives as 0 and gets 1 core.
        if (description.num_cores < 1)
            description.num_cores = 1;
        // Needs the final addresses, so it must stay after the reservation.
        description.network_data_config = make_bootquill_network_config(
            description.default_mac_address, description.extra_interfaces, "");
        description.image = image;

        // Takes the whole description, so everything above must be filled in before it.
        factory.prepare_seed_iso(description);
        factory.prepare_instance_image(image, description);
        // Placed after the last step that may fail: kept any earlier, the addresses of a failed
        // creation would stay in the set with no record to free them from.
        macs.keep();
        return description;
    }
    catch (const std::exception& e)
    {
        // A type that crosses the future with its text intact.
        throw CreateImageException{e.what()};
    }
}

// Runs on the event loop when the worker has ended, whether with a description or an exception;
// the future is not read until the instance's turn, so both outcomes are dealt with there.
void CreationRequests::finish_instance_creation(ServerStream<LaunchReply, LaunchRequest>* server,
                                                DaemonRpcContext* context, const std::string& name,
                                                std::chrono::seconds timeout, bool start)
{
    const auto found = creation_watchers.find(name);
    if (found == creation_watchers.end())
        return;
    // Taken out of the map at once, so instances_being_made() no longer counts it, while
    // preparing_instances goes on holding the name until the turn comes.
    auto watcher = std::move(found->second);
    creation_watchers.erase(found);
    // A future shares its result with its copies, so this one keeps the description alive after
    // the watcher has gone, however long the turn takes to come.
    const auto future = watcher->future();
    // The counterpart of the hand_over::run that started the worker; it must be given the same
    // watcher, before the result is read.
    hand_over::acquire(watcher.get());
    // The watcher is still delivering the signal that led here, so it is left for the event loop
    // to delete rather than destroyed on the spot.
    watcher.release()->deleteLater();

    // The instance is made in its turn: an operation over every instance that came first (a zone
    // going down, say) has finished, so the instance begins as its zone then is, and no such
    // operation misses it while it is made.
    runner.in_turn({name},
                   [this, server, context, name, timeout, start, future](const TurnPtr& turn)
                   {
                       // Reading the result raises the worker's exception again, so a failed image
                       // and a failed record meet in the same handler. make_instance throws with
                       // the turn still held, hence the turn is ended here; without that, later
                       // operations on the instance would go on waiting.
                       try
                       {
                           make_instance(server, context, turn, name, future.result(), timeout,
                                         start);
                       }
                       catch (const std::exception& e)
                       {
                           roll_back_launch(context, name, e);
                           runner.end_turn(turn);
                       }
                   });
}

// The order of the steps serves the roll-back: the record comes first, then the object, then the
// database, and whatever throws in between leaves a record from which the resources can be
// released.
void CreationRequests::make_instance(ServerStream<LaunchReply, LaunchRequest>* server,
                                     DaemonRpcContext* context, const TurnPtr& turn,
                                     const std::string& name,
                                     const VirtualMachineDescription& description,
                                     std::chrono::seconds timeout, bool start)
{
    auto& factory = *config.factory;

    VMSpecs specs;
    specs.num_cores = description.num_cores;
    specs.mem_size = description.mem_size;
    specs.disk_space = description.disk_space;
    specs.default_mac_address = description.default_mac_address;
    specs.extra_interfaces = description.extra_interfaces;
    specs.ssh_username = config.ssh_username;
    specs.state = VirtualMachine::State::off;
    specs.zone = description.zone;
    // Entered before the object is made, because the daemon ignores a state reported for a name
    // without a record, and because a roll-back finds the addresses to free in it.
    tables.instance_specs[name] = specs;

    std::shared_ptr<VirtualMachine> vm = factory.create_virtual_machine(
        description, *config.ssh_key_provider, runner.status_monitor());
    // The name goes into the operative table before it leaves the preparing one, so it stays
    // reserved throughout.
    tables.operative_instances[name] = vm;
    tables.preparing_instances.erase(name);
    runner.persist_instances();
    utils::fault_point("launch.recorded");

    if (!start)
    {
        // The note goes only after the database holds the instance, so a crash before this point
        // still finds it.
        runner.forget_instance_operation(name);
        context->set_status(grpc::Status::OK);
        runner.end_turn(turn);
        return;
    }

    // The zone was available when the launch was checked; one that went down since holds no
    // running instance.
    const bool zones = factory.supports_availability_zones();
    // Thrown rather than set as a status, so that the recorded instance is rolled back by the
    // caller, which also ends the turn.
    if (zones && !config.az_manager->get_zone(description.zone).is_available())
        throw std::runtime_error{fmt::format(
            "Cannot start the instance '{}': zone {} is unavailable", name, description.zone)};

    // What the start failed with, for the roll-back on the event loop.
    auto failure = std::make_shared<std::optional<std::string>>();
    // Shared between the worker, which fills it, and the completion, which reads it; both run
    // after this function has returned.
    runner.run_turn_work(
        turn, nullptr, failures::internal,
        [server, name, vm, failure]() -> AsyncOperationStatus
        {
            try
            {
                write_create_message(server, "Starting " + name);
                vm->start();
                utils::fault_point("launch.started");
            }
            catch (const std::exception& e)
            {
                *failure = e.what();
            }
            // Reports success even when the start failed: the completion looks at `failure`
            // instead, and the roll-back sets the call's status.
            return {grpc::Status::OK, nullptr};
        },
        [this, server, context, name, timeout, zone = description.zone, zones,
         failure](const AsyncOperationStatus&)
        {
            // The outer pointer is always set; it is the optional inside that tells a failed start
            // from a good one.
            if (*failure)
            {
                roll_back_launch(context, name, std::runtime_error{**failure});
                return;
            }
            // A wait that fails does not undo the launch: the instance has started and stays, and
            // the client still gets its name in the reply below.
            readiness.run_readiness_wait<LaunchReply, LaunchRequest>(
                server, {name}, timeout, context, {}, {},
                [this, server, name, zone, zones](const AsyncOperationStatus&)
                {
                    // The call ends here, however the wait went: the launch is no longer cut
                    // short.
                    runner.forget_instance_operation(name);
                    LaunchReply reply;
                    reply.set_vm_instance_name(name);
                    config.update_prompt->fill_update_info_if_due(*reply.mutable_update_info());
                    // The zone is reported only by a backend that has zones; the description
                    // carries one regardless.
                    if (zones)
                        reply.set_zone(zone);
                    server->Write(reply);
                });
        });
}

// Serves create as well as launch, and copes with an instance at any stage: what was not yet made
// is simply absent from the tables.
void CreationRequests::roll_back_launch(DaemonRpcContext* context, const std::string& name,
                                        const std::exception& e)
{
    // The client may be gone (a launch whose download it gave up, say): the log alone then says
    // why the instance never came.
    logging::log_warning(category, "The creation of {} failed and is undone: {}", name, e.what());
    tables.preparing_instances.erase(name);
    top_catch_all(category,
                  [this, &name]
                  {
                      // Releasing the resources also drops the record, so the database is written
                      // after it. The note is forgotten last: if a step throws or the daemon dies
                      // midway, it remains for the next start to act on.
                      runner.release_resources(name);
                      tables.operative_instances.erase(name);
                      runner.persist_instances();
                      runner.forget_instance_operation(name);
                  });
    // Set outside the guarded block, so the client learns the original reason even when the
    // undoing itself fails.
    context->set_status(grpc::Status{grpc::StatusCode::FAILED_PRECONDITION, e.what()});
}

// The Daemon's slots of the family.

void Daemon::create(const LaunchRequest* request, ServerStream<LaunchReply, LaunchRequest>* server,
                    DaemonRpcContext* context)
{
    creation_requests->create(request, server, context);
}

void Daemon::launch(const LaunchRequest* request, ServerStream<LaunchReply, LaunchRequest>* server,
                    DaemonRpcContext* context)
{
    creation_requests->launch(request, server, context);
}
} // namespace kestrovia
