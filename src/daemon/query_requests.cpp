/*
 * Answers the requests that report on instances, snapshots, networks, SSH access, the version and
 * the host. `info` and `list` walk the operative instances, then the deleted ones, with one `step`
 * lambda that reads a `deleted` flag flipped in between. They fill a reply held by a shared
 * pointer and queue guest queries whose callbacks write into it later; `finish_after_guests` gets
 * the queue and the closure that writes the reply. The other handlers write their reply and set
 * the status before they return. Exceptions caught in a handler become a status through
 * `status_of_current`, and the `Daemon` methods at the end only forward.
 */
#include "query_requests.h"

#include "daemon_calls.h"
#include "daemon_status.h"
#include "legacy_driver_notice.h"
#include "runtime_instance_info_helper.h"
#include "snapshot_choice.h"

#include <kestrovia/availability_zone.h>
#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/daemon/daemon_settings.h>
#include <kestrovia/image_host/vm_image_host.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/mount_handler.h>
#include <kestrovia/not_implemented_on_this_backend_exception.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/rpc/error_list.h>
#include <kestrovia/rpc/instance_status.h>
#include <kestrovia/rpc/size_text.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/snapshot.h>
#include <kestrovia/version.h>
#include <kestrovia/virtual_machine_exceptions.h>
#include <kestrovia/vm_factory.h>
#include <kestrovia/vm_specs.h>

#include <QDateTime>
#include <QFileInfo>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

namespace kestrovia
{
namespace
{
using State = VirtualMachine::State;

constexpr auto category = "daemon";

// An instance that its hypervisor paused by itself (a disk it could not write, say) is shown as
// suspended, as every paused one is; why, and how it goes on, are the user's to read beside it.
std::string pause_notice(VirtualMachine& vm, VirtualMachine::State state)
{
    // Both early returns give an empty string, so callers append the result without a test and
    // look only at whether the collected text is empty.
    if (state != VirtualMachine::State::suspended)
        return {};
    const auto reason = vm.pause_reason();
    if (reason.empty())
        return {};
    return fmt::format("Instance {0} is paused: {1}. `kestrovia start {0}` resumes it, `kestrovia "
                       "stop --force {0}` powers it off.\n",
                       vm.vm_name(), reason);
}

void set_timestamp(google::protobuf::Timestamp& timestamp, const QDateTime& time)
{
    // Splits the milliseconds since the epoch into whole seconds and the rest in nanoseconds: 1500
    // ms becomes 1 second and 500 x 1000000 = 500000000 nanoseconds.
    const auto milliseconds = time.toMSecsSinceEpoch();
    timestamp.set_seconds(milliseconds / 1000);
    timestamp.set_nanos(static_cast<std::int32_t>(milliseconds % 1000) * 1000000);
}

bool privileged_mounts_allowed()
{
    return Settings::instance().get_as<bool>(QString::fromLatin1(daemon::privileged_mounts_key));
}

using MountHandlers = std::unordered_map<std::string, std::shared_ptr<MountHandler>>;

// `handlers` are those of a running instance, to tell which mounts are down; none for a snapshot.
void populate_mount_info(const std::unordered_map<std::string, VMMount>& mounts, MountInfo& info,
                         bool& has_mounts, const MountHandlers* handlers = nullptr)
{
    info.set_longest_path_len(0);
    // `has_mounts` is left untouched here, not cleared: the caller passes one flag through all its
    // items, and a later item without mounts must not erase what an earlier one found.
    if (mounts.empty())
        return;
    // Set before the settings check, so that the caller learns of mounts that are withheld from
    // the reply and can log that they are disabled.
    has_mounts = true;
    if (!privileged_mounts_allowed())
        return;

    for (const auto& [target, mount] : mounts)
    {
        // Only source paths count towards the longest length, not targets: sources of 4 and 8
        // characters give 8, however long their targets are. The length is in bytes, as
        // `std::string::size` counts.
        const auto& source = mount.get_source_path();
        if (source.size() > info.longest_path_len())
            info.set_longest_path_len(static_cast<std::uint32_t>(source.size()));
        auto& paths = *info.add_mount_paths();
        paths.set_source_path(source);
        paths.set_target_path(target);
        // Handlers are keyed by target path, like the mounts. A mount without a handler is not
        // marked as down; only a handler that says so itself sets the field.
        if (handlers)
            if (const auto handler = handlers->find(target);
                handler != handlers->end() && handler->second->is_down())
                paths.set_down(true);
        // Each mapping is a pair of host id and instance id, in that order. The user and group
        // lists are filled apart, and an empty one adds no entries.
        auto& maps = *paths.mutable_mount_maps();
        for (const auto& [host, instance] : mount.get_uid_mappings())
        {
            auto& map = *maps.add_uid_mappings();
            map.set_host_id(host);
            map.set_instance_id(instance);
        }
        for (const auto& [host, instance] : mount.get_gid_mappings())
        {
            auto& map = *maps.add_gid_mappings();
            map.set_host_id(host);
            map.set_instance_id(instance);
        }
    }
}

void populate_snapshot_fundamentals(const Snapshot& snapshot, SnapshotFundamentals& fundamentals)
{
    fundamentals.set_snapshot_name(snapshot.get_name());
    fundamentals.set_parent(snapshot.get_parents_name());
    fundamentals.set_comment(snapshot.get_comment());
    set_timestamp(*fundamentals.mutable_creation_timestamp(), snapshot.get_creation_timestamp());
}

// Adds one item for one snapshot. State, memory, disk, cores and mounts are read from the
// snapshot, not from the instance, so they may differ from what the instance has now; only the
// name and the list of children come from `vm`.
void populate_snapshot_info(VirtualMachine& vm, const std::shared_ptr<const Snapshot>& snapshot,
                            InfoReply& reply, bool& has_mounts)
{
    auto& item = *reply.add_details();
    auto& details = *item.mutable_snapshot_info();
    item.set_name(vm.vm_name());
    item.mutable_instance_status()->set_status(
        instance_state_to_reply_status(snapshot->get_state()));
    item.set_memory_total(snapshot_size_text(snapshot->get_mem_size()));
    item.set_disk_total(snapshot_size_text(snapshot->get_disk_space()));
    item.set_cpu_count(std::to_string(snapshot->get_num_cores()));
    // No handlers are passed, so a snapshot's mounts are never marked as down.
    populate_mount_info(snapshot->get_mounts(), *item.mutable_mount_info(), has_mounts);
    for (const auto& child : vm.get_childrens_names(snapshot.get()))
        details.add_children(child);
    populate_snapshot_fundamentals(*snapshot, *details.mutable_fundamentals());
}

// The birth time of the instance's directory, or, where the file system keeps none, the last
// change of its metadata.
QDateTime creation_time_of(const VirtualMachine& vm)
{
    const QFileInfo directory{vm.instance_directory().absolutePath()};
    const auto birth = directory.birthTime();
    return birth.isValid() ? birth : directory.metadataChangeTime();
}

} // namespace

// The tables, the configuration, the runner and the refresh task are kept as references, so they
// must outlive this object. `guests` gets the same tables, and the loop object that its
// constructor needs.
QueryRequests::QueryRequests(DaemonTables& tables, const DaemonConfig& config,
                             RequestRunner& runner, AsyncPeriodicTask& manifest_refresh,
                             QObject& loop)
    : tables{tables}, config{config}, runner{runner},
      manifest_refresh_task{manifest_refresh}, guests{tables, loop}
{
}

void QueryRequests::fill_update_info_if_due(UpdateInfo& info) const
{
    // The update prompt is optional; without one the reply's update information stays as it was.
    if (config.update_prompt)
        config.update_prompt->fill_update_info_if_due(info);
}

std::string QueryRequests::release_of(const VMImage& image) const
{
    // A recorded release wins. Without an id or an image host there is nothing to look up, so the
    // recorded value is returned even when it is empty.
    if (!image.original_release.empty() || image.id.empty() || config.image_hosts.empty())
        return image.original_release;
    try
    {
        // Asked on the event loop: a host that is still loading its first index answers nothing.
        const auto info = config.image_hosts.back()->info_for_full_hash_if_loaded(image.id);
        // Index not loaded, or id not found in it: the release is then empty, and the caller
        // reports the instance without one.
        return info ? info->release_title : std::string{};
    }
    catch (const std::exception& e)
    {
        // A failed lookup costs only the release text. Letting the exception out would end the
        // report over a detail that may be blank.
        logging::log_warning(category, "Cannot fetch image information: {}", e.what());
        return {};
    }
}

// Works in two stages: first what the daemon knows itself, for any instance, then a queued query
// for a running one. Each early return in the second stage leaves a complete item without guest
// figures, so a new field that does not need the guest belongs before the first of them.
void QueryRequests::populate_instance_info(VirtualMachine& vm, InfoReply& reply,
                                           bool no_runtime_information, bool deleted,
                                           bool& has_mounts, std::vector<GuestCallQuery>& queries)
{
    auto& item = *reply.add_details();
    auto& details = *item.mutable_instance_info();
    const auto state = vm.current_state();
    const auto& name = vm.vm_name();

    item.set_name(name);
    // The zone is asked for only when the backend supports zones; otherwise the field stays unset,
    // which a client can tell from a zone that is not available.
    if (config.factory->supports_availability_zones())
    {
        const auto& zone = vm.get_zone();
        item.mutable_zone()->set_name(zone.get_name());
        item.mutable_zone()->set_available(zone.is_available());
    }
    // Deletion overrides the state that the machine itself reports.
    item.mutable_instance_status()->set_status(deleted ? InstanceStatus::DELETED
                                                       : instance_state_to_reply_status(state));

    const auto image = runner.fetch_image_for(name);
    const auto release = release_of(image);

    // A backend without snapshots throws here; the count then stays unset and the rest of the item
    // is still filled.
    try
    {
        details.set_num_snapshots(vm.get_num_snapshots());
    }
    catch (const NotImplementedOnThisBackendException&)
    {
    }

    details.set_image_release(release);
    details.set_os(image.os);
    details.set_id(image.id);

    const auto record = tables.instance_specs.find(name);
    // An instance without a record gets default specs instead of being inserted into the table,
    // which `operator[]` would do.
    const auto specs = record == tables.instance_specs.end() ? VMSpecs{} : record->second;
    const auto handlers = tables.mount_handlers.find(name);
    // Handlers are passed only for a running instance. For a stopped one the mounts are listed but
    // none is marked as down.
    populate_mount_info(specs.mounts, *item.mutable_mount_info(), has_mounts,
                        handlers == tables.mount_handlers.end() || !is_running(state)
                            ? nullptr
                            : &handlers->second);
    set_timestamp(*details.mutable_creation_timestamp(), creation_time_of(vm));

    if (no_runtime_information || deleted || !is_running(state))
        return;
    const auto instance = tables.operative_instances.find(name);
    if (instance == tables.operative_instances.end())
        return;
    try
    {
        // Without a management address the guest is not queried. A failure to get the address is
        // logged and has the same outcome, so one instance cannot end the report on the others.
        if (!vm.management_ipv4())
            return;
    }
    catch (const std::exception& e)
    {
        logging::log_warning(category, "Cannot retrieve the runtime information of {}: {}", name,
                             e.what());
        return;
    }

    // The guest fills a blank item on a worker; a guest that does not answer costs its own
    // figures only, not the whole report. The reply outlives this call: the caller shares it.
    const auto index = reply.details_size() - 1;
    // `index` is the position of the item added at the top of this method, since nothing else is
    // added in between: for the third item, 3 - 1 = 2. The callback captures `name` by value, as
    // it runs after this call has returned, but `reply` by reference, so the reply must live until
    // the last callback is done. A core count of 1 passes false in the query, one of 4 passes
    // true.
    queries.push_back({instance->second, GuestQuery{true, specs.num_cores != 1, release},
                       [&reply, index, name](const GuestAnswer& answer)
                       {
                           if (!answer.failure.empty())
                           {
                               logging::log_warning(
                                   category, "Cannot retrieve the runtime information of {}: {}",
                                   name, answer.failure);
                               return;
                           }
                           // Merging keeps the fields filled above unless the answer sets them
                           // too, and appends to repeated fields instead of replacing them.
                           reply.mutable_details(index)->MergeFrom(answer.figures);
                       }});
}

void QueryRequests::info(const InfoRequest* request, ServerStream<InfoReply, InfoRequest>* server,
                         DaemonRpcContext* context)
{
    try
    {
        send_legacy_driver_warning(server);
        InfoReply reply;
        fill_update_info_if_due(*reply.mutable_update_info());
        reply.set_snapshots(request->snapshots());

        const auto [selection, status] = select_named_instances(
            tables.operative_instances, tables.deleted_instances,
            request->instance_snapshot_pairs(), SelectionDefault::all, must_exist);
        // A bad selection ends the call here with its own status, before anything is written to
        // the stream.
        if (!status.ok())
        {
            context->set_status(status);
            return;
        }

        // Says for each named instance whether all of it was asked for, or only some of its
        // snapshots; `step` looks this up by instance name.
        const auto choices = map_snapshots_to_instances(request->instance_snapshot_pairs());
        const bool snapshots_only = request->snapshots();
        bool has_mounts = false;
        bool deleted = false;
        std::string unavailable;
        // The reply waits for the guests' answers on the event loop, past this handler's return.
        auto shared = std::make_shared<InfoReply>(std::move(reply));
        // Taken from the shared reply, not from the local one that was just moved from: the guest
        // callbacks keep this reference.
        auto& filled = *shared;
        std::vector<GuestCallQuery> queries;
        // Run for one instance at a time, and only within this handler, so capturing the locals by
        // reference is enough. It reads `deleted` at the time of each call, which lets both passes
        // share it.
        const auto step = [&](VirtualMachine& vm)
        {
            const auto& choice = choice_for(choices, vm.vm_name());
            // A recorded reason takes precedence over the pause notice. The notice is added only
            // when the whole instance was asked for, not for a request that names snapshots alone.
            if (const auto why = tables.unavailable_reasons.find(vm.vm_name());
                why != tables.unavailable_reasons.end())
                unavailable +=
                    fmt::format("Instance {} is unavailable: {}\n", why->first, why->second);
            else if (choice.entire_instance)
                unavailable += pause_notice(vm, vm.current_state());
            std::string errors;
            try
            {
                for (const auto& snapshot_name : choice.snapshot_names)
                {
                    // Looked up even when the item is not added below, so that a wrong name is
                    // reported in every case.
                    const auto snapshot = vm.get_snapshot(snapshot_name);
                    // When the whole instance is asked for with snapshots only, the loop further
                    // down adds each snapshot already. Asking for an instance and also for its
                    // snapshot `s1` thus lists `s1` once, not twice.
                    if (!choice.entire_instance || !snapshots_only)
                        populate_snapshot_info(vm, snapshot, filled, has_mounts);
                }
                if (choice.entire_instance)
                {
                    if (snapshots_only)
                        for (const auto& snapshot : vm.view_snapshots({}))
                            populate_snapshot_info(vm, snapshot, filled, has_mounts);
                    else
                        populate_instance_info(vm, filled, request->no_runtime_information(),
                                               deleted, has_mounts, queries);
                }
            }
            catch (const NoSuchSnapshotException& e)
            {
                // The first unknown name ends the work on this instance: later names and the
                // instance's own item are skipped, while snapshots added before it stay in the
                // reply.
                append_formatted_line(errors, "{}", e.what());
            }
            return format_error_list(errors);
        };

        auto result = apply_to_instances(selection.operative, step);
        // Deleted instances are visited only if the first pass succeeded. The flag must change
        // before the second pass, or those instances would be reported with their machine state
        // instead of as deleted.
        if (result.ok())
        {
            deleted = true;
            result = apply_to_instances(selection.deleted, step);
        }

        // Logged once for the request, however many items have mounts.
        if (has_mounts && !privileged_mounts_allowed())
            logging::log_error(category, "Mounts have been disabled on this instance of Kestrovia");

        // Why an instance is unavailable is the user's to read beside its details.
        if (!unavailable.empty())
            filled.set_log_line(filled.log_line() + unavailable);
        // The closure holds `shared`, which keeps alive the reply that the callbacks refer to. It
        // writes the reply even when `result` is an error, so the client gets the items gathered
        // so far along with the status.
        guests.finish_after_guests(context, std::move(queries),
                                   [server, shared, result]
                                   {
                                       server->Write(*shared);
                                       return result;
                                   });
    }
    catch (...)
    {
        context->set_status(status_of_current(failures::precondition));
    }
}

void QueryRequests::list(const ListRequest* request, ServerStream<ListReply, ListRequest>* server,
                         DaemonRpcContext* context)
{
    try
    {
        send_legacy_driver_warning(server);
        ListReply reply;
        fill_update_info_if_due(*reply.mutable_update_info());
        const bool zones = config.factory->supports_availability_zones();
        bool deleted = false;
        // The reply waits for the guests' addresses on the event loop, past this handler's return.
        auto shared = std::make_shared<ListReply>(std::move(reply));
        std::vector<GuestCallQuery> queries;
        // A failure of a guest's query fails the call, as it did when it was asked here.
        auto failure = std::make_shared<std::optional<std::string>>();
        std::string paused;

        grpc::Status result;
        // Snapshots and instances are separate lists in the reply, and a request fills one of
        // them. The snapshot branch queues no guest queries.
        if (request->snapshots())
        {
            auto& list = *shared->mutable_snapshot_list();
            const auto step = [&list](VirtualMachine& vm)
            {
                std::string errors;
                try
                {
                    for (const auto& snapshot : vm.view_snapshots({}))
                    {
                        auto& entry = *list.add_snapshots();
                        entry.set_name(vm.vm_name());
                        populate_snapshot_fundamentals(*snapshot, *entry.mutable_fundamentals());
                    }
                }
                catch (const NoSuchSnapshotException& e)
                {
                    append_formatted_line(errors, "{}", e.what());
                }
                return format_error_list(errors);
            };
            // One `step` serves both tables unchanged, as a snapshot entry does not say whether
            // its instance is deleted.
            result = apply_to_instances(collect_entries(tables.operative_instances), step);
            if (result.ok())
                result = apply_to_instances(collect_entries(tables.deleted_instances), step);
        }
        else
        {
            auto& list = *shared->mutable_instance_list();
            const auto step = [&](VirtualMachine& vm)
            {
                const auto state = vm.current_state();
                const auto& name = vm.vm_name();
                // The guest callback below keeps a reference to this entry. Protobuf keeps the
                // elements of a repeated message field at their addresses as the field grows, so
                // entries added later do not invalidate it.
                auto& entry = *list.add_instances();
                entry.set_name(name);
                if (zones)
                {
                    const auto& zone = vm.get_zone();
                    entry.mutable_zone()->set_name(zone.get_name());
                    entry.mutable_zone()->set_available(zone.is_available());
                }
                entry.mutable_instance_status()->set_status(
                    deleted ? InstanceStatus::DELETED : instance_state_to_reply_status(state));
                // A deleted instance gets no pause notice.
                if (!deleted)
                    paused += pause_notice(vm, state);

                const auto image = runner.fetch_image_for(name);
                entry.set_current_release(release_of(image));
                entry.set_os(image.os);

                // Addresses are given only on request and only for a running instance; the entry
                // is complete without them.
                if (!request->request_ipv4() || !is_running(state))
                    return grpc::Status::OK;
                // Nothing in this step catches a failure of this call, unlike in
                // `populate_instance_info`, where it is logged and the instance is still reported.
                const auto management = vm.management_ipv4();
                if (!management)
                    return grpc::Status::OK;
                const auto management_text = management->as_string();
                // Added before the guest is asked, so the management address comes first in the
                // list.
                entry.add_ipv4(management_text);
                // The lookup must use the table of the current pass, since a deleted instance is
                // not to be sought among the operative ones.
                auto& table = deleted ? tables.deleted_instances : tables.operative_instances;
                const auto instance = table.find(name);
                if (instance == table.end())
                    return grpc::Status::OK;
                // The other addresses come from the guest, on a worker.
                queries.push_back({instance->second, GuestQuery{},
                                   [&entry, management_text, failure](const GuestAnswer& answer)
                                   {
                                       if (!answer.failure.empty())
                                       {
                                           // Shared by all callbacks of the call: if several
                                           // guests fail, the text of the last failure to arrive
                                           // is the one kept.
                                           failure->emplace(answer.failure);
                                           return;
                                       }
                                       for (const auto& address : answer.addresses)
                                           if (address != management_text)
                                               entry.add_ipv4(address);
                                   }});
                return grpc::Status::OK;
            };
            result = apply_to_instances(collect_entries(tables.operative_instances), step);
            if (result.ok())
            {
                deleted = true;
                result = apply_to_instances(collect_entries(tables.deleted_instances), step);
            }
        }

        if (!paused.empty())
            shared->set_log_line(shared->log_line() + paused);
        guests.finish_after_guests(
            context, std::move(queries),
            [server, shared, result, failure]
            {
                // Read only now, through the pointer, because the callbacks set it after the
                // handler has returned; `result` was final by then and is a copy. A guest failure
                // takes precedence over `result`, and no reply is written.
                if (*failure)
                    return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION, **failure};
                server->Write(*shared);
                return result;
            });
    }
    catch (...)
    {
        context->set_status(status_of_current(failures::precondition));
    }
}

void QueryRequests::networks(const NetworksRequest*,
                             ServerStream<NetworksReply, NetworksRequest>* server,
                             DaemonRpcContext* context)
{
    try
    {
        NetworksReply reply;
        fill_update_info_if_due(*reply.mutable_update_info());
        // The health check runs only when no operative instance is running. What it throws ends
        // the call before any network is listed.
        if (!any_instance_running(tables.operative_instances))
            config.factory->hypervisor_health_check();
        for (const auto& network : config.factory->networks())
        {
            auto& interface = *reply.add_interfaces();
            interface.set_name(network.id);
            interface.set_type(network.type);
            interface.set_description(network.description);
        }
        server->Write(reply);
        context->set_status(grpc::Status::OK);
    }
    catch (...)
    {
        context->set_status(status_of_current(failures::precondition));
    }
}

// Adds the credentials of one instance to the reply, or returns the reason why it cannot be
// reached. The checks come first, so a refused instance leaves no entry behind.
grpc::Status QueryRequests::collect_ssh_info(VirtualMachine& vm, SSHInfoReply& reply)
{
    const auto state = vm.current_state();
    const auto& name = vm.vm_name();
    if (state == State::unknown)
        throw std::runtime_error{"Cannot retrieve credentials in unknown state"};
    if (!is_running(state))
        return grpc::Status{grpc::StatusCode::ABORTED,
                            fmt::format("instance \"{}\" is not running", name)};
    if (state == State::delayed_shutdown)
    {
        // With 60 seconds or less left the request is refused: 45 seconds fails, 61 goes on.
        // Without a timer in the table the remaining time is not known here, and the request goes
        // on as well.
        const auto timer = tables.delayed_shutdowns.find(name);
        if (timer != tables.delayed_shutdowns.end() &&
            timer->second->get_time_remaining() <= std::chrono::seconds{60})
            return grpc::Status{
                grpc::StatusCode::FAILED_PRECONDITION,
                fmt::format("\"{}\" is scheduled to shut down in less than a minute, use "
                            "'kestrovia stop --cancel {}' to cancel the shutdown.",
                            name, name)};
    }

    SSHInfo info;
    info.set_host(vm.ssh_hostname());
    info.set_port(vm.ssh_port());
    // The key comes from the daemon's configuration, not from the instance; host, port and user
    // name are the instance's own.
    info.set_priv_key_base64(config.ssh_key_provider->private_key_as_text());
    info.set_username(vm.ssh_username());
    (*reply.mutable_ssh_info())[name] = std::move(info);
    return grpc::Status::OK;
}

// What this answers is a secret (the key that opens every instance): it goes to the caller
// only, and nothing of it is ever logged.
void QueryRequests::ssh_info(const SSHInfoRequest* request,
                             ServerStream<SSHInfoReply, SSHInfoRequest>* server,
                             DaemonRpcContext* context)
{
    try
    {
        send_legacy_driver_warning(server);
        const auto [selection, status] = select_named_instances(
            tables.operative_instances, tables.deleted_instances, request->instance_name(),
            SelectionDefault::none, must_be_operative);
        if (!status.ok())
        {
            context->set_status(status);
            return;
        }

        SSHInfoReply reply;
        const auto result =
            apply_to_instances(selection.operative, [this, &reply](VirtualMachine& vm)
                               { return collect_ssh_info(vm, reply); });
        // The reply is written only if every selected instance gave its credentials; otherwise the
        // client gets the status alone.
        if (result.ok())
            server->Write(reply);
        context->set_status(result);
    }
    catch (...)
    {
        context->set_status(status_of_current(failures::precondition));
    }
}

void QueryRequests::version(const VersionRequest*,
                            ServerStream<VersionReply, VersionRequest>* server,
                            DaemonRpcContext* context)
{
    // Nothing here should fail; if it does, the call still ends rather than being left open.
    try
    {
        VersionReply reply;
        reply.set_version(version_string);
        auto& update = *reply.mutable_update_info();
        // Filled on every call, whereas the other replies go through `fill_update_info_if_due`.
        if (config.update_prompt)
            config.update_prompt->fill_update_info(update);
        server->Write(reply);
        context->set_status(grpc::Status::OK);
    }
    catch (...)
    {
        // Reported as an internal failure, not as a failed precondition as in the other handlers.
        context->set_status(status_of_current(failures::internal));
    }
}

void QueryRequests::daemon_info(const DaemonInfoRequest*,
                                ServerStream<DaemonInfoReply, DaemonInfoRequest>* server,
                                DaemonRpcContext* context)
{
    try
    {
        DaemonInfoReply reply;
        // The size of the volume, not what is free on it.
        const auto volume =
            std::filesystem::space(std::filesystem::path{config.data_directory.toStdString()});
        // `std::filesystem::space` throws if the data directory cannot be examined, which ends the
        // call with a status and no reply.
        reply.set_available_space(static_cast<std::uint64_t>(volume.capacity));
        const auto& platform = platform::Platform::instance();
        reply.set_cpus(platform.host_cpu_count());
        reply.set_memory(platform.host_memory_bytes());
        server->Write(reply);
        context->set_status(grpc::Status::OK);
    }
    catch (...)
    {
        context->set_status(status_of_current(failures::precondition));
    }
}

// This and the methods below pass their arguments on unchanged. They return nothing: the outcome
// reaches the client through `context`, for `info` and `list` possibly after the return.
void Daemon::find(const FindRequest* request, ServerStream<FindReply, FindRequest>* server,
                  DaemonRpcContext* context)
{
    query_requests->find(request, server, context);
}

void Daemon::info(const InfoRequest* request, ServerStream<InfoReply, InfoRequest>* server,
                  DaemonRpcContext* context)
{
    query_requests->info(request, server, context);
}

void Daemon::list(const ListRequest* request, ServerStream<ListReply, ListRequest>* server,
                  DaemonRpcContext* context)
{
    query_requests->list(request, server, context);
}

void Daemon::networks(const NetworksRequest* request,
                      ServerStream<NetworksReply, NetworksRequest>* server,
                      DaemonRpcContext* context)
{
    query_requests->networks(request, server, context);
}

void Daemon::ssh_info(const SSHInfoRequest* request,
                      ServerStream<SSHInfoReply, SSHInfoRequest>* server, DaemonRpcContext* context)
{
    query_requests->ssh_info(request, server, context);
}

void Daemon::version(const VersionRequest* request,
                     ServerStream<VersionReply, VersionRequest>* server, DaemonRpcContext* context)
{
    query_requests->version(request, server, context);
}

void Daemon::daemon_info(const DaemonInfoRequest* request,
                         ServerStream<DaemonInfoReply, DaemonInfoRequest>* server,
                         DaemonRpcContext* context)
{
    query_requests->daemon_info(request, server, context);
}
} // namespace kestrovia
