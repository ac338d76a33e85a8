// The queries family of the daemon's requests: find, info, list, networks, ssh_info, version,
// daemon_info and wait_ready, which read the tables and change nothing of an instance, so they
// take no turn. `info` and `list` finish once the guests they report have answered
// (guest_queries.h); `find` and wait_ready wait on a worker for the refresh of the image indexes
// under way.
// The image indexes' and source images' refreshes are here too: the daemon's timers call them.
#pragma once

#include "guest_queries.h"

#include <kestrovia/daemon/daemon.h>
#include <kestrovia/daemon/request_runner.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <QFuture>

#include <functional>
#include <string>
#include <vector>

namespace kestrovia
{
class AsyncPeriodicTask;
struct DaemonConfig;
struct DaemonTables;
struct VMImage;
class VirtualMachine;

class QueryRequests : private DisabledCopyMove
{
public:
    // `manifest_refresh` is the daemon's periodic refresh of the image indexes, which a forced
    // refresh holds back; `loop` the daemon's object on the event loop (guest_queries.h).
    QueryRequests(DaemonTables& tables, const DaemonConfig& config, RequestRunner& runner,
                  AsyncPeriodicTask& manifest_refresh, QObject& loop);

    // The Daemon's slots of the family, with their arguments.
    void find(const FindRequest* request, ServerStream<FindReply, FindRequest>* server,
              DaemonRpcContext* context);
    void info(const InfoRequest* request, ServerStream<InfoReply, InfoRequest>* server,
              DaemonRpcContext* context);
    void list(const ListRequest* request, ServerStream<ListReply, ListRequest>* server,
              DaemonRpcContext* context);
    void networks(const NetworksRequest* request,
                  ServerStream<NetworksReply, NetworksRequest>* server, DaemonRpcContext* context);
    void ssh_info(const SSHInfoRequest* request, ServerStream<SSHInfoReply, SSHInfoRequest>* server,
                  DaemonRpcContext* context);
    void version(const VersionRequest* request, ServerStream<VersionReply, VersionRequest>* server,
                 DaemonRpcContext* context);
    void daemon_info(const DaemonInfoRequest* request,
                     ServerStream<DaemonInfoReply, DaemonInfoRequest>* server,
                     DaemonRpcContext* context);
    void wait_ready(const WaitReadyRequest* request,
                    ServerStream<WaitReadyReply, WaitReadyRequest>* server,
                    DaemonRpcContext* context);

    // Runs `work` on a worker, which completes the call with the status it returns (a failure it
    // throws ends the call with FAILED_PRECONDITION); `work` gets the wait for the image indexes
    // to call. A forced refresh holds the periodic one back until the call is done.
    using ManifestWork = std::function<grpc::Status(const std::function<void()>& wait)>;
    void run_after_manifest_update(bool force, DaemonRpcContext* context, ManifestWork work);

    // Refreshes the index of every image host; throws the first failure in host order. The step
    // of the daemon's periodic refresh, on a worker: it uses the config alone, which outlives the
    // task.
    static void update_manifests_all(const DaemonConfig& config, bool force);
    // The image refresh timer's step: prunes and updates the vault's source images on the pool,
    // unless the previous run is still under way.
    void refresh_images();
    // Whether a refresh of the source images is under way; the daemon's end waits for it with its
    // operations.
    bool refreshing_images() const { return !image_refresh_future.isFinished(); }
    // Once the refresh has ended: this thread takes over what it did.
    void join_image_refresh();

    GuestQueries& guest_queries() { return guests; }

private:
    // Adds the instance's item to the reply; the runtime query of a running instance whose
    // management address is known goes to `queries` (unless `no_runtime_information`).
    void populate_instance_info(VirtualMachine& vm, InfoReply& reply, bool no_runtime_information,
                                bool deleted, bool& has_mounts,
                                std::vector<GuestCallQuery>& queries);
    grpc::Status collect_ssh_info(VirtualMachine& vm, SSHInfoReply& reply);
    // The release of the instance's image: as recorded, else as the index names its id.
    std::string release_of(const VMImage& image) const;
    void fill_update_info_if_due(UpdateInfo& info) const;
    // On a worker: waits for `run`, the background refresh of the image indexes that was under
    // way when the call came, raising its failure; `force` then refreshes every index from the
    // network at once.
    void wait_for_manifest_update(QFuture<void> run, bool force);
    // On a worker: the images that `find` asks for, after the indexes it needs are loaded.
    grpc::Status find_images(const FindRequest& request,
                             ServerStream<FindReply, FindRequest>& server,
                             const std::function<void()>& wait_for_indexes);

    DaemonTables& tables;
    const DaemonConfig& config;
    RequestRunner& runner;
    AsyncPeriodicTask& manifest_refresh_task;
    QFuture<void> image_refresh_future;
    // Last: its workers end before the rest of the family goes.
    GuestQueries guests;
};
} // namespace kestrovia
