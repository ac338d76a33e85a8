// The guard around a change of the backend driver made through `set`. A change that moves
// instances from one driver to another (from "hyperv" to "hcs", or away from "hcs") holds the
// daemon's migration flag for the length of the call, so that no other change of instances or
// settings runs meanwhile, and is refused while an instance is being prepared.
//
// This platform has no Hyper-V backend that could hold instances: an armed migration finds
// nothing to move and ends at once.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <QString>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <string>
#include <unordered_set>

namespace kestrovia
{
class DriverTransition : private DisabledCopyMove
{
public:
    DriverTransition(std::atomic_bool& migration_in_progress,
                     const std::unordered_set<std::string>& preparing_instances);
    // Lets go of the migration flag if this transition holds it.
    ~DriverTransition();

    // OK for any key but "local.driver", and for a driver change that neither leaves nor reaches
    // "hcs"; otherwise takes the migration flag, refusing when another call holds it or an
    // instance is being prepared. `value` is the normalised driver name.
    grpc::Status guard_setting_change(const QString& key, const QString& value);
    // Runs an armed migration, reporting to the client on `server`; the status the call ends with.
    grpc::Status complete(grpc::ServerReaderWriterInterface<SetReply, SetRequest>* server);
    // The setting was stored.
    void acknowledge();

private:
    void release();

    std::atomic_bool& migration_in_progress;
    const std::unordered_set<std::string>& preparing_instances;
    bool holds_flag{false};
    bool migration_armed{false};
};
} // namespace kestrovia
