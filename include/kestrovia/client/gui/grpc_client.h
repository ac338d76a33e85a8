// The GUI's only way to the daemon: one TLS channel with the client's certificate, one request
// per call, the replies streamed back. Calls run on worker threads; every reply, error and end
// is delivered on the GUI thread. Exchanges are logged (secrets masked) and the update
// information that replies carry goes to the update notice.
#pragma once

#include <kestrovia/client/gui/platform/client_bridge.h>
#include <kestrovia/client/gui/state/async.h>
#include <kestrovia/rpc/kestrovia.grpc.pb.h>

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace kestrovia::gui
{
using LaunchResult = std::variant<LaunchReply, MountReply>;

struct RpcOptions
{
    bool check_updates = false;
    bool log = true;
    // While the channel is not connected, wait up to about a poll's period for it to connect
    // before the call is made (the call still fails at once if it has not).
    bool reach_first = false;
};

class GrpcClient : public QObject
{
    Q_OBJECT
public:
    using UpdateCheck = std::function<void(const UpdateInfo&)>;

    // Nothing connects until the first call.
    GrpcClient(std::shared_ptr<grpc::Channel> channel, UpdateCheck check_for_update);
    // Cancels the calls in flight and waits for their threads.
    ~GrpcClient() override;

    // The client over the bridge's address and identity; the bridge's errors pass on.
    static std::unique_ptr<GrpcClient> create(ClientBridge& bridge, UpdateCheck check_for_update);
    // TLS that trusts the daemon's root certificate and the client's own, and presents the
    // client's identity; the daemon's certificate is checked for "localhost".
    static std::shared_ptr<grpc::Channel> make_channel(const ServerAddress& address,
                                                       const KeyCertificatePair& identity,
                                                       const QByteArray& root_certificate);

    // Launches, then sends each mount request in turn once the launch has succeeded.
    // Completing `cancel` while the launch runs cancels it.
    Stream<LaunchResult> launch(const LaunchRequest& request, Future<Done> cancel,
                                std::vector<MountRequest> mounts = {});
    Future<std::optional<StartReply>> start(const QStringList& names);
    Future<std::optional<StopReply>> stop(const QStringList& names);
    Future<std::optional<SuspendReply>> suspend(const QStringList& names);
    Future<std::optional<DeleteReply>> purge(const QStringList& names);
    // Every instance's details; the update check runs, nothing is logged.
    Future<std::vector<DetailedInfoItem>> info();
    // The zones; empty when the daemon does not support them. Nothing is logged.
    Future<std::vector<Zone>> zones();
    Future<std::optional<ZonesStateReply>> zones_state(const QStringList& zones, bool available);
    Future<FindReply> find();
    Future<std::vector<NetInterface>> networks();
    Future<QString> get(const QString& key);
    // Once the daemon has stored the value, waits until it answers again (a daemon restarts to
    // apply some settings) before it completes: the driver read at once after a change would
    // otherwise reach the daemon that is going, fail, and leave the settings without a driver (and
    // the window with a second deprecation card for the driver just left).
    Future<std::optional<SetReply>> set(const QString& key, const QString& value);
    // Sets the key to "hcs" and streams every reply (the driver migration's report); a stream
    // that the daemon ends without an error ends once it answers again, as set does.
    Stream<SetReply> set_streaming(const QString& key);
    Future<DaemonInfoReply> daemon_info();
    // Null when the reply holds no details under the name.
    Future<std::optional<SSHInfo>> ssh_info(const QString& name);
    Future<std::optional<MountReply>> mount(const MountRequest& request);
    Future<std::optional<UmountReply>> umount(const QString& name, const QString& target);
    Future<QString> version();

private:
    struct Calls;

    // The common path of the one-shot calls: the last reply, or null.
    template <typename Request, typename Reply, typename Method>
    Future<std::optional<Reply>> do_rpc(Method method, const Request& request,
                                        RpcOptions options = {});
    // The raw reply stream of one call with `request` as its only element.
    template <typename Request, typename Reply, typename Method>
    Stream<Reply> call(Method method, const Request& request, bool reach = false);
    // Waits, on a worker, for the channel to be connected, within a poll's period at most.
    void await_connection();
    // Runs `work` on a worker thread of this client.
    void run_on_worker(std::function<void()> work);
    // Runs `function` on the GUI thread, unless this client is gone by then.
    void post(std::function<void()> function);

    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<Rpc::Stub> stub;
    UpdateCheck check_for_update;
    std::unique_ptr<Calls> calls;
};

// The update information of the replies that carry it (an empty one for any other message).
UpdateInfo update_info_of(const google::protobuf::Message& reply);
} // namespace kestrovia::gui
