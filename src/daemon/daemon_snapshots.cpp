#include <kestrovia/daemon/daemon.h>
#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/daemon/instance_creation.h>
#include <kestrovia/daemon/legacy_driver_notice.h>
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

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <stdexcept>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";

void write_restore_reply_message(ServerStream<RestoreReply, RestoreRequest>* server,
                                 const std::string& text, bool newline)
{
    RestoreReply reply;
    reply.set_reply_message(newline ? text + "\n" : text);
    server->Write(reply);
}

std::string default_clone_name(int count, const std::string& source_name)
{
    return fmt::format("{}-clone{}", source_name, count + 1);
}

// The copy's record: its own counter and MAC addresses, and the metadata rewritten for them.
VMSpecs make_clone_specs(const VMSpecs& source, const std::string& source_name,
                         const std::string& destination_name,
                         std::unordered_set<std::string>& allocated_macs,
                         std::mutex& allocated_macs_mutex)
{
    auto specs = source;
    specs.clone_count = 0;
    {
        std::lock_guard lock{allocated_macs_mutex};
        specs.default_mac_address = generate_unique_mac_address(allocated_macs);
        for (auto& interface : specs.extra_interfaces)
        {
            // An interface without an address gets none: the backend assigns it.
            if (!interface.mac_address.empty())
                interface.mac_address = generate_unique_mac_address(allocated_macs);
        }
    }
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
    bool dropped = false;
    for (auto it = handlers.begin(); it != handlers.end();)
    {
        const auto recorded = specs.mounts.find(it->first);
        if (recorded != specs.mounts.end() && recorded->second == it->second->get_mount_spec())
        {
            ++it;
            continue;
        }
        if (it->second->is_active())
            it->second->stop(false);
        it = handlers.erase(it);
        dropped = true;
    }
    return dropped;
}
} // namespace

void Daemon::snapshot(const SnapshotRequest* request,
                      ServerStream<SnapshotReply, SnapshotRequest>* server,
                      DaemonRpcContext* context)
{
    try
    {
        const auto& name = request->instance();
        const auto [lookup, status] =
            select_single_instance(operative_instances, deleted_instances, name, must_be_operative);
        if (!status.ok())
        {
            context->set_status(status);
            return;
        }
        auto& vm = *std::get<operative_lookup>(lookup)->second;

        if (!is_off_or_stopped(vm.current_state()))
        {
            context->set_status(
                grpc::Status{grpc::StatusCode::FAILED_PRECONDITION,
                             "Kestrovia can only take snapshots of stopped instances."});
            return;
        }

        const auto& snapshot_name = request->snapshot();
        if (!snapshot_name.empty() && !utils::valid_hostname(snapshot_name))
        {
            context->set_status(
                grpc::Status{grpc::StatusCode::INVALID_ARGUMENT,
                             fmt::format("Invalid snapshot name: \"{}\".", snapshot_name)});
            return;
        }
        if (const auto& comment = request->comment();
            comment.size() > utils::max_snapshot_comment_length)
        {
            context->set_status(grpc::Status{
                grpc::StatusCode::INVALID_ARGUMENT,
                fmt::format("Snapshot comment too long: {} bytes, at most {} are allowed.",
                            comment.size(), utils::max_snapshot_comment_length)});
            return;
        }

        const auto taken =
            vm.take_snapshot(instance_specs.at(name), snapshot_name, request->comment());
        SnapshotReply reply;
        reply.set_snapshot(taken->get_name());
        server->Write(reply);
        context->set_status(status);
    }
    catch (const SnapshotNameTakenException& e)
    {
        context->set_status(grpc::Status{grpc::StatusCode::INVALID_ARGUMENT, e.what()});
    }
    catch (const std::exception& e)
    {
        context->set_status(grpc::Status{grpc::StatusCode::INTERNAL, e.what()});
    }
}

void Daemon::restore(const RestoreRequest* request,
                     ServerStream<RestoreReply, RestoreRequest>* server, DaemonRpcContext* context)
{
    try
    {
        const auto& name = request->instance();
        const auto [lookup, status] =
            select_single_instance(operative_instances, deleted_instances, name, must_be_operative);
        if (!status.ok())
        {
            context->set_status(status);
            return;
        }
        auto& vm = *std::get<operative_lookup>(lookup)->second;

        // Only whether it exists; a missing one is reported before the state.
        vm.get_snapshot(request->snapshot());

        if (!is_off_or_stopped(vm.current_state()))
        {
            context->set_status(
                grpc::Status{grpc::StatusCode::FAILED_PRECONDITION,
                             "Kestrovia can only restore snapshots of stopped instances."});
            return;
        }

        auto& specs = instance_specs.at(name);
        if (!request->destructive())
        {
            RestoreReply question;
            question.set_confirm_destructive(true);
            if (!server->Write(question))
                throw std::runtime_error{"Cannot request confirmation from client. Aborting..."};

            RestoreRequest answer;
            if (!server->Read(&answer))
            {
                context->set_status(
                    grpc::Status{grpc::StatusCode::CANCELLED,
                                 "Cannot get confirmation from client. Aborting..."});
                return;
            }

            if (!answer.destructive())
            {
                write_restore_reply_message(
                    server, fmt::format("Taking snapshot before restoring {}", name), false);
                const auto safety = vm.take_snapshot(
                    specs, "", fmt::format("Before restoring {}", request->snapshot()));
                write_restore_reply_message(
                    server, fmt::format("Snapshot taken: {}.{}", name, safety->get_name()), true);
            }
        }

        write_restore_reply_message(server, "Restoring snapshot", false);
        const auto specs_before = specs;
        vm.restore_snapshot(request->snapshot(), specs);

        auto& handlers = mount_handlers[name];
        const bool handler_dropped = drop_stale_mount_handlers(specs, handlers);
        const bool mount_dropped = init_mounts(specs.mounts, handlers, vm);
        if (handler_dropped || mount_dropped || specs != specs_before)
            persist_instances();

        server->Write(RestoreReply{});
        context->set_status(status);
    }
    catch (const NoSuchSnapshotException& e)
    {
        context->set_status(grpc::Status{grpc::StatusCode::NOT_FOUND, e.what()});
    }
    catch (const std::exception& e)
    {
        context->set_status(grpc::Status{grpc::StatusCode::INTERNAL, e.what()});
    }
}

void Daemon::clone(const CloneRequest* request, ServerStream<CloneReply, CloneRequest>* server,
                   DaemonRpcContext* context)
{
    try
    {
        send_legacy_driver_warning(server);

        const auto& source_name = request->source_name();
        const auto [lookup, status] = select_single_instance(operative_instances, deleted_instances,
                                                             source_name, must_be_operative);
        if (!status.ok())
        {
            context->set_status(status);
            return;
        }
        const auto source_vm = std::get<operative_lookup>(lookup)->second;

        if (!is_off_or_stopped(source_vm->current_state()))
        {
            context->set_status(grpc::Status{grpc::StatusCode::FAILED_PRECONDITION,
                                             "Kestrovia can only clone stopped instances."});
            return;
        }

        auto& source_specs = instance_specs.at(source_name);
        const auto destination_name =
            request->has_destination_name()
                ? request->destination_name()
                : default_clone_name(source_specs.clone_count, source_name);

        if (!utils::valid_hostname(destination_name))
        {
            context->set_status(
                grpc::Status{grpc::StatusCode::INVALID_ARGUMENT,
                             "Invalid destination instance name: " + destination_name});
            return;
        }
        if (auto taken = select_single_instance(operative_instances, deleted_instances,
                                                destination_name, must_be_absent)
                             .second;
            !taken.ok())
        {
            context->set_status(taken);
            return;
        }
        if (preparing_instances.contains(destination_name))
        {
            context->set_status(
                grpc::Status{grpc::StatusCode::INVALID_ARGUMENT,
                             fmt::format("instance \"{}\" is being prepared", destination_name)});
            return;
        }

        // Until the reply is written, a failure takes back all that the clone made: its image
        // record, its files, its addresses, its record and its instance object.
        std::optional<VMSpecs> destination_specs;
        preparing_instances.insert(destination_name);
        const auto clean_up = [&]
        {
            top_catch_all(category,
                          [&]
                          {
                              operative_instances.erase(destination_name);
                              if (destination_specs && !instance_specs.contains(destination_name))
                              {
                                  std::lock_guard lock{allocated_macs_mutex};
                                  for (const auto& address :
                                       collect_instance_mac_addresses(*destination_specs))
                                      allocated_macs.erase(address);
                              }
                              release_resources(destination_name);
                              preparing_instances.erase(destination_name);
                              forget_instance_operation(destination_name);
                          });
        };
        try
        {
            destination_specs = make_clone_specs(source_specs, source_name, destination_name,
                                                 allocated_macs, allocated_macs_mutex);
            // A crash before the clone's record is written takes back what it made.
            note_instance_operation(destination_name, "clone");
            config->vault->clone(source_name, destination_name);
            utils::fault_point("clone.image-recorded");
            const auto image = fetch_image_for(destination_name);
            instance_specs[destination_name] = *destination_specs;
            operative_instances[destination_name] = config->factory->clone_instance(
                source_specs, *destination_specs, source_name, destination_name, image,
                *config->ssh_key_provider, *this);
            ++source_specs.clone_count;
            utils::fault_point("clone.copied");

            preparing_instances.erase(destination_name);
            persist_instances();
            forget_instance_operation(destination_name);
            refresh_mounts_for(destination_name);

            CloneReply reply;
            reply.set_reply_message(
                fmt::format("Cloned from {} to {}.\n", source_name, destination_name));
            server->Write(reply);
        }
        catch (...)
        {
            clean_up();
            throw;
        }
        context->set_status(status);
    }
    catch (const std::exception& e)
    {
        context->set_status(grpc::Status{grpc::StatusCode::INTERNAL, e.what()});
    }
}
} // namespace kestrovia
