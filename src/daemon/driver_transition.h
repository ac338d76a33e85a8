// The guard around a change of the backend driver made through `set`. A change that moves
// instances from one driver to another (from "hyperv" to "hcs", or away from "hcs") takes the
// daemon's migration flag, refusing while another change holds it or an instance is being
// prepared. From "hyperv" to "hcs" the HCS store is checked and repaired and the Hyper-V instances
// are migrated into it with progress streamed to the client; away from "hcs" every instance must
// be stopped and its compute resources are released. Once the new driver is stored the flag stays
// taken: the daemon runs on the old driver's factory until it restarts.
#pragma once

#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/rpc/kestrovia.pb.h>
#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/virtual_machine.h>
#include <kestrovia/vm_specs.h>

#include <QString>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kestrovia
{
namespace hyperv
{
class HyperVMigrationTargetRecords;
}

// The refusal of an operation while the flag is taken: during a change, and after one that
// finished, until the daemon restarts.
std::string migration_refusal(const std::string& operation);

class DriverTransition : private DisabledCopyMove
{
public:
    using InstanceRecords = std::unordered_map<std::string, VMSpecs>;
    using Instances = std::unordered_map<std::string, std::shared_ptr<VirtualMachine>>;

    // Keeps copies of the tables: a migration runs on a worker, away from the daemon's tables.
    DriverTransition(const DaemonConfig& config, InstanceRecords records, Instances operative,
                     Instances deleted, std::atomic_bool& migration_in_progress,
                     std::unordered_set<std::string> preparing_instances);
    // Lets go of the migration flag if this transition took it and the setting was not stored.
    ~DriverTransition();

    // OK for any key but "local.driver", and for a driver change that neither leaves nor reaches
    // "hcs"; otherwise takes the migration flag, refusing when another call holds it or an
    // instance is being prepared. `value` is the normalised driver name.
    grpc::Status guard_setting_change(const QString& key, const QString& value);
    // Whether guard_setting_change armed a migration, which `complete` runs.
    bool migrates() const noexcept { return target_records != nullptr; }
    // Runs an armed migration, reporting to the client on `server`; the status the call ends with.
    // It takes its time: from a worker.
    grpc::Status complete(grpc::ServerReaderWriterInterface<SetReply, SetRequest>* server);
    // The setting was stored; whether this transition holds the migration flag.
    bool acknowledge();

private:
    grpc::Status release_hcs_resources() const;

    const DaemonConfig& config;
    const InstanceRecords records;
    const Instances operative;
    const Instances deleted;
    std::atomic_bool& migration_in_progress;
    const std::unordered_set<std::string> preparing_instances;
    bool owns_flag{false};
    bool acknowledged{false};
    std::unique_ptr<hyperv::HyperVMigrationTargetRecords> target_records;
};
} // namespace kestrovia
