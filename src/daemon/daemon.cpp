#include "creation_requests.h"
#include "daemon_calls.h"
#include "daemon_thread_call.h"
#include "deletion_requests.h"
#include "driver_transition.h"
#include "instance_creation.h"
#include "instance_readiness.h"
#include "lifecycle_requests.h"
#include "mount_requests.h"
#include "query_requests.h"
#include "settings_requests.h"
#include "snapshot_requests.h"
#include "zone_requests.h"

#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/image_vault/vm_image_vault.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/mount_handler.h>
#include <kestrovia/not_implemented_on_this_backend_exception.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/settings/instance_settings_handler.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/settings/snapshot_settings_handler.h>
#include <kestrovia/settled_state.h>
#include <kestrovia/utils/fault_point.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/vm_factory.h>

#include <QCoreApplication>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace kestrovia
{
namespace
{
using namespace std::chrono_literals;
using State = VirtualMachine::State;

constexpr auto category = "daemon";
constexpr auto migration_gated_operation = "perform this operation";
constexpr std::chrono::milliseconds manifest_refresh_period{900000};
constexpr std::chrono::milliseconds manifest_first_retry{5000};

QString backend_directory(const QString& directory, const VirtualMachineFactory& factory)
{
    return utils::join_path(directory, factory.get_backend_directory_name());
}

// A daemon without a backend or a vault has nothing to run instances with.
std::unique_ptr<const DaemonConfig> checked(std::unique_ptr<const DaemonConfig> config)
{
    if (!config->factory)
        throw std::runtime_error{"The daemon has no virtual-machine backend to run instances on"};
    if (!config->vault)
        throw std::runtime_error{"The daemon has no image vault"};
    return config;
}

} // namespace

Daemon::Daemon(std::unique_ptr<const DaemonConfig> the_config)
    : config{checked(std::move(the_config))},
      tables{load_instance_db(backend_directory(config->data_directory, *config->factory),
                              backend_directory(config->cache_directory, *config->factory),
                              *config->az_manager)},
      rpc_server{std::make_unique<DaemonRpc>(config->server_address, *config->cert_provider,
                                             config->client_cert_store.get(), config->logger)},
      rpc{*rpc_server}, manifest_refresh_task{"fetch manifest periodically",
                                              manifest_refresh_period, manifest_first_retry,
                                              [this] {
                                                  QueryRequests::update_manifests_all(*config,
                                                                                      false);
                                              }},
      instance_readiness{std::make_unique<InstanceReadiness>(
          tables, *config, static_cast<RequestRunner&>(*this), *this)},
      mount_requests{
          std::make_unique<MountRequests>(tables, *config, static_cast<RequestRunner&>(*this))},
      deletion_requests{std::make_unique<DeletionRequests>(
          tables, static_cast<RequestRunner&>(*this), *mount_requests)},
      creation_requests{std::make_unique<CreationRequests>(
          tables, *config, static_cast<RequestRunner&>(*this), *instance_readiness)},
      query_requests{std::make_unique<QueryRequests>(
          tables, *config, static_cast<RequestRunner&>(*this), manifest_refresh_task, *this)},
      lifecycle_requests{std::make_unique<LifecycleRequests>(tables, *config,
                                                             static_cast<RequestRunner&>(*this),
                                                             *instance_readiness, *mount_requests)},
      settings_requests{std::make_unique<SettingsRequests>(
          tables, *config, static_cast<RequestRunner&>(*this), migration_in_progress, rpc)},
      snapshot_requests{std::make_unique<SnapshotRequests>(
          tables, *config, static_cast<RequestRunner&>(*this), *mount_requests)},
      zone_requests{std::make_unique<ZoneRequests>(tables, *config,
                                                   static_cast<RequestRunner&>(*this),
                                                   *instance_readiness, *mount_requests)}
{
    // The handlers are connected before the server takes calls: a call that came first would
    // find no handler and its client would wait for ever.
    connect_daemon_rpc_signals(*this, rpc);
    rpc.accept_calls();

    try
    {
        auto& settings = Settings::instance();
        instance_settings_handler =
            settings.register_handler(std::make_unique<InstanceSettingsHandler>(
                tables.instance_specs, tables.operative_instances, tables.deleted_instances,
                tables.preparing_instances, [this] { persist_instances(); },
                [this](const std::string& name) { return settings_requests->is_bridged(name); },
                [this](const std::string& name)
                { settings_requests->add_bridged_interface(name); }));
        try
        {
            snapshot_settings_handler =
                settings.register_handler(std::make_unique<SnapshotSettingsHandler>(
                    tables.operative_instances, tables.deleted_instances,
                    tables.preparing_instances));
        }
        catch (const NotImplementedOnThisBackendException&)
        {
            // A backend without snapshots has no snapshot settings.
        }

        try
        {
            config->factory->hypervisor_health_check();
        }
        catch (const std::runtime_error& e)
        {
            logging::log_warning(category, "Hypervisor health check failed: {}", e.what());
        }

        repair_instances();
        mount_requests->remove_unrecorded_shares();
        config->vault->prune_expired_images();

        connect(
            &image_refresh_timer, &QTimer::timeout, this,
            [this] { query_requests->refresh_images(); }, Qt::DirectConnection);
        image_refresh_timer.start(std::chrono::milliseconds{config->image_refresh_timer});
    }
    catch (...)
    {
        // Work that the repair started (restarted instances waiting for readiness) must not
        // outlive the tables it uses; the destructor does not run for a failed constructor.
        top_catch_all(category,
                      [this]
                      {
                          Settings::instance().unregister_handler(instance_settings_handler);
                          Settings::instance().unregister_handler(snapshot_settings_handler);
                          wait_for_async_operations();
                          tables.release_instances();
                      });
        throw;
    }
}

Daemon::~Daemon()
{
    shut_down();
}

bool Daemon::shut_down(Deadline deadline)
{
    if (released)
        return true;
    bool out_of_time = false;
    top_catch_all(category,
                  [this, deadline, &out_of_time]
                  {
                      auto& settings = Settings::instance();
                      settings.unregister_handler(instance_settings_handler);
                      instance_settings_handler = nullptr;
                      settings.unregister_handler(snapshot_settings_handler);
                      snapshot_settings_handler = nullptr;
                      // No refresh starts any more. A refresh of the source images under way is
                      // waited for with the operations; one of the image indexes changes nothing
                      // of the instances and is waited for only as its task goes.
                      manifest_refresh_task.stop();
                      image_refresh_timer.stop();
                      if (!wait_for_async_operations(deadline))
                      {
                          out_of_time = true;
                          return;
                      }
                      // The refresh of the source images ended with the operations.
                      query_requests->join_image_refresh();
                      record_abandoned_starts_as_running();
                      QCoreApplication::processEvents();
                      // Timers and watchers released while they delivered their signals go now,
                      // while the instances they point to still exist.
                      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                  });
    if (out_of_time)
        return false;
    released = true;
    top_catch_all(category, [this] { save_instances(); });
    return true;
}

void Daemon::save_instances()
{
    // From here on the daemon writes the records itself, once: a report that the release below
    // or a backend's thread makes is none of theirs.
    records_final = true;
    // A cancelled countdown leaves its instance running again, as it is to be noted.
    tables.release_what_points_to_instances();
    // A running instance saves itself as its object goes, and reports the states it passes
    // through: on this thread, or queued from the backend's own threads, to be applied after the
    // exec of a restart or never. None of them is the record's: an instance is recorded as what
    // it is before its object goes (an instance whose guest runs is running, whatever passing
    // state it shows, so that the next daemon resumes it), and the daemon writes the records
    // itself, once, when every object is gone, so the database goes from what it was before the
    // save to what the save leaves in one transactional write. An unavailable instance's
    // placeholder says nothing of the instance: its record stays as it was read.
    std::map<std::string, State> states;
    for (const auto* table : {&tables.operative_instances, &tables.deleted_instances})
        for (const auto& [name, vm] : *table)
            if (vm && !tables.unavailable_reasons.contains(name))
            {
                const State shown = vm->state();
                const State settled = settled_state(*vm);
                if (settled != shown)
                    logging::log_info(category, "Saving {} as {}: it showed {}", name, settled,
                                      shown);
                else
                    logging::log_debug(category, "Saving {} as {}", name, settled);
                states.insert_or_assign(name, settled);
            }
    tables.release_instances();

    // The write reads the other tables (the instances being prepared or unavailable, whose
    // copies it spares) and the vault's records, which exist until the members themselves go.
    // It happens here and now, before anything of the daemon's end can run a restart.
    for (const auto& [name, state] : states)
        if (const auto record = tables.instance_specs.find(name);
            record != tables.instance_specs.end())
            record->second.state = state;
    persist_instances();
}

void Daemon::record_abandoned_starts_as_running()
{
    for (const auto& [name, vm] : tables.operative_instances)
    {
        if (!vm || !vm->start_waits_abandoned || vm->current_state() != State::starting)
            continue;
        // Its wait was cut short by the stop and it boots on: recorded as running, as a running
        // instance is, it is saved with the others and the next daemon waits for it again.
        vm->change_state(State::running);
        vm->update_state();
    }
}

QString Daemon::backend_data_directory() const
{
    return backend_directory(config->data_directory, *config->factory);
}

void Daemon::persist_instances()
{
    on_daemon_thread(*this,
                     [this]
                     {
                         write_instance_db(backend_data_directory(), tables.instance_specs);
                         utils::fault_point("records.database-written");
                         // The restores the records did not hold so far are recorded now.
                         for (const auto& name : std::exchange(tables.unrecorded_restores, {}))
                             forget_instance_operation(name);
                         write_instance_copies();
                     });
}

VMImage Daemon::fetch_image_for(const std::string& name)
{
    // Without a record the vault would fetch a new image under the instance's name.
    if (!config->vault->has_record_for(name))
        return {};
    Query query;
    query.name = name;
    const auto instance_dir = config->factory->get_instance_directory(name).toStdString();
    return config->vault->fetch_image(
        query, [](const VMImage& image) { return image; }, [](int, int) { return true; },
        std::nullopt, instance_dir);
}

bool Daemon::reject_if_migrating(const std::string& operation, DaemonRpcContext* context)
{
    if (!migration_in_progress.load())
        return false;
    logging::log_info(category, "Rejecting '{}' while a migration is in progress", operation);
    context->set_status(
        grpc::Status{grpc::StatusCode::FAILED_PRECONDITION, migration_refusal(operation)});
    return true;
}

void Daemon::release_resources(const std::string& name)
{
    // The record goes last: until then an instance cut short here is still listed, unavailable,
    // and its purge can be asked again.
    config->vault->remove(name);
    utils::fault_point("purge.image-record-removed");
    config->factory->remove_resources_for(name);
    utils::fault_point("purge.folder-removed");
    const auto record = tables.instance_specs.find(name);
    if (record == tables.instance_specs.end())
        return;
    // An unavailable instance never took its addresses: they may be another's.
    if (!tables.unavailable_reasons.erase(name))
    {
        std::lock_guard lock{tables.allocated_macs_mutex};
        for (const auto& address : collect_instance_mac_addresses(record->second))
            tables.allocated_macs.erase(address);
    }
    tables.written_instance_copies.erase(name);
    tables.instance_specs.erase(record);
}

void Daemon::on_suspend() {}

void Daemon::apply_instance_state(const std::string& name, State state)
{
    // The save at the daemon's end writes every record itself (save_instances).
    if (records_final)
    {
        logging::log_debug(category, "Ignoring the state {} of {}: its record is saved", state,
                           name);
        return;
    }
    // A report about an instance that has gone (purged meanwhile) would bring back a record that
    // nothing owns.
    const auto record = tables.instance_specs.find(name);
    if (record == tables.instance_specs.end())
    {
        logging::log_debug(category, "Ignoring the state of unknown instance {}", name);
        return;
    }
    record->second.state = state;
    persist_instances();
}

void Daemon::apply_instance_metadata(const std::string& name, const boost::json::object& metadata)
{
    const auto record = tables.instance_specs.find(name);
    if (record == tables.instance_specs.end())
    {
        logging::log_debug(category, "Ignoring the metadata of unknown instance {}", name);
        return;
    }
    record->second.metadata = metadata;
    persist_instances();
}

void Daemon::store_instance_state(const std::string& name, State state)
{
    if (QThread::currentThread() == thread())
    {
        apply_instance_state(name, state);
        return;
    }
    // Backends report from their own threads, sometimes while the event loop waits for them:
    // the report is queued rather than waited for.
    QMetaObject::invokeMethod(
        this,
        hand_over::carried(
            [this, name, state]
            { top_catch_all(category, [&] { apply_instance_state(name, state); }); }),
        Qt::QueuedConnection);
}

void Daemon::store_instance_metadata(const std::string& name, const boost::json::object& metadata)
{
    if (QThread::currentThread() == thread())
    {
        apply_instance_metadata(name, metadata);
        return;
    }
    QMetaObject::invokeMethod(
        this,
        hand_over::carried(
            [this, name, metadata]
            { top_catch_all(category, [&] { apply_instance_metadata(name, metadata); }); }),
        Qt::QueuedConnection);
}

boost::json::object Daemon::read_instance_metadata(const std::string& name)
{
    return on_daemon_thread(*this,
                            [this, &name]
                            {
                                const auto record = tables.instance_specs.find(name);
                                return record == tables.instance_specs.end()
                                           ? boost::json::object{}
                                           : record->second.metadata;
                            });
}

void Daemon::on_restart(const std::string& name)
{
    if (QThread::currentThread() != thread())
    {
        QMetaObject::invokeMethod(
            this,
            hand_over::carried([this, name] { top_catch_all(name, [&] { on_restart(name); }); }),
            Qt::QueuedConnection);
        return;
    }

    mount_requests->stop_backend_unmanaged_mounts(name);
    // The restarted instance is running only once the wait says so: a wait that failed leaves
    // whatever state the backend reports, rather than claiming it runs.
    instance_readiness->run_readiness_wait<StartReply, StartRequest>(
        nullptr, {name}, 300s, nullptr, {}, {},
        [this, name](const AsyncOperationStatus& result)
        { settle_after_readiness_wait(name, result.status.ok()); });
}

void Daemon::settle_after_readiness_wait(const std::string& name, bool ready)
{
    const auto found = tables.operative_instances.find(name);
    if (found == tables.operative_instances.end())
        return;
    const auto vm = found->second;
    if (ready)
        vm->change_state(State::running);
    else
        vm->current_state();
    vm->update_state();
}

void connect_daemon_rpc_signals(Daemon& daemon, DaemonRpc& rpc)
{
    const auto direct = [&daemon, &rpc](const auto& signal, auto handler)
    {
        connect_request(rpc, signal, &daemon,
                        [&daemon, handler](auto* request, auto* server, DaemonRpcContext* context)
                        { (daemon.*handler)(request, server, context); });
    };
    const auto gated = [&daemon, &rpc](const auto& signal, auto handler)
    {
        connect_request(rpc, signal, &daemon,
                        [&daemon, handler](auto* request, auto* server, DaemonRpcContext* context)
                        {
                            if (daemon.reject_if_migrating(migration_gated_operation, context))
                                return;
                            (daemon.*handler)(request, server, context);
                        });
    };

#define KESTROVIA_CONNECT(method, Type, signal, gate, admission)                                   \
    gate(DaemonRpc::signal, &Daemon::method);
    KESTROVIA_DAEMON_REQUESTS(KESTROVIA_CONNECT)
#undef KESTROVIA_CONNECT
}
} // namespace kestrovia
