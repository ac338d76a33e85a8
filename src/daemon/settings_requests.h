// The settings family of the daemon's requests: get, set, keys and authenticate, and the bridging
// of an instance that the instance settings handler asks for. A set runs in a turn over every
// instance (a setting may change any of them, or the driver they run on); the others take none.
// On the event loop only, but for the passphrase digests, which run on a pool of their own.
#pragma once

#include <kestrovia/daemon/daemon.h>
#include <kestrovia/daemon/request_runner.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <QString>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <string>

namespace kestrovia
{
struct DaemonConfig;
struct DaemonTables;
class DaemonRpc;
class DriverTransition;

class SettingsRequests : private DisabledCopyMove
{
public:
    // `migration_in_progress` is the daemon's gate, which a driver migration closes; `rpc`
    // refuses new calls once a set restarts the daemon.
    SettingsRequests(DaemonTables& tables, const DaemonConfig& config, RequestRunner& runner,
                     std::atomic_bool& migration_in_progress, DaemonRpc& rpc);

    // The Daemon's slots of the family, with their arguments.
    void get(const GetRequest* request, ServerStream<GetReply, GetRequest>* server,
             DaemonRpcContext* context);
    void keys(const KeysRequest* request, ServerStream<KeysReply, KeysRequest>* server,
              DaemonRpcContext* context);
    void authenticate(const AuthenticateRequest* request,
                      ServerStream<AuthenticateReply, AuthenticateRequest>* server,
                      DaemonRpcContext* context);
    void set(const SetRequest* request, ServerStream<SetReply, SetRequest>* server,
             DaemonRpcContext* context);

    // Whether the instance has an interface on the network set as the bridged one; throws when
    // none is set or the instance has no record.
    bool is_bridged(const std::string& name);
    // Adds an interface on the bridged network to the instance's record and object; what fails
    // leaves both and the addresses as they were.
    void add_bridged_interface(const std::string& name);

    // The pool of the passphrase digests, which the daemon's end waits for with its others.
    QThreadPool& authentication_workers() { return authentication_pool; }

private:
    using TurnPtr = RequestRunner::TurnPtr;
    using TurnOutcome = RequestRunner::TurnOutcome;

    // The steps of a set in its turn: storing the setting (after a migration, whose status
    // `status` is), and the question to the client whether a network may be bridged, which
    // ends the turn while the client answers.
    TurnOutcome store_setting(const SetRequest& request, ServerStream<SetReply, SetRequest>* server,
                              DaemonRpcContext* context, const TurnPtr& turn, const QString& key,
                              const QString& value,
                              const std::shared_ptr<DriverTransition>& transition,
                              const grpc::Status& status);
    TurnOutcome ask_to_bridge(ServerStream<SetReply, SetRequest>* server, DaemonRpcContext* context,
                              const TurnPtr& turn, const QString& key, const QString& value,
                              const grpc::Status& refusal);
    // The status a set ends with: a change that restarts the daemon refuses new calls first.
    grpc::Status set_outcome(const grpc::Status& status);

    DaemonTables& tables;
    const DaemonConfig& config;
    RequestRunner& runner;
    std::atomic_bool& migration_in_progress;
    DaemonRpc& rpc;
    // Where `authenticate` makes the passphrase's digest: a few threads, whatever the guessing.
    // Last: it goes first, once its workers end.
    QThreadPool authentication_pool;
};
} // namespace kestrovia
