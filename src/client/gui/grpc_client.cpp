/*
 * Carries the GUI's calls to the daemon: a call runs its blocking gRPC stream on a worker thread
 * and posts replies, errors and the end back to the client object's thread through Qt's event
 * queue. The call template turns one request into a Stream, and do_rpc reduces such a stream to a
 * Future of its last reply; the named methods build a request and use one of the two. Calls holds
 * the workers, the contexts in flight and the closing flag behind one mutex. Destruction sets the
 * flag, cancels the contexts and then joins the workers, which use the client until they end.
 */
#include <kestrovia/client/gui/grpc_client.h>
#include <kestrovia/client/gui/gui_logger.h>
#include <kestrovia/client/gui/message_repr.h>
#include <kestrovia/rpc/daemon_answer.h>
#include <kestrovia/utils/validation.h>

#include <QMetaObject>
#include <QPointer>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>

namespace kestrovia::gui
{
namespace
{
// The longest time that set and set_streaming wait for the daemon after a change it accepted; past
// it they report daemon_not_back_message with the status UNAVAILABLE.
constexpr auto daemon_restart_deadline = std::chrono::minutes{2};
constexpr auto daemon_not_back_message =
    "The change is stored, but the daemon did not answer again after restarting to apply it";

// Logging is optional in the library: before the GUI's logger exists nothing is written.
void log_line(LogLevel level, const std::string& message, std::optional<std::string> error = {},
              std::optional<std::string> stack = {})
{
    // logger() throws std::logic_error until setup_logger has run, and that is the exception
    // swallowed here, so a call made before then still goes through. Exceptions of other kinds,
    // such as a failed allocation, pass on to the caller.
    try
    {
        logger().log({level, message, std::move(error), std::move(stack)});
    }
    catch (const std::logic_error&)
    {
    }
}

// Thins out the progress of a launch in the log. Replies of other types are logged in full number;
// of a launch only the replies at the marks below are.
bool logged_launch_reply(const google::protobuf::Message& reply)
{
    const auto* launch = dynamic_cast<const LaunchReply*>(&reply);
    if (!launch)
        return true;
    // A reply without progress reads as an empty percentage: not logged either.
    const auto& percent = launch->launch_progress().percent_complete();
    // The percentage is compared as text: "0" and "100" are logged, "37" is not, and neither is
    // "100.0".
    return percent == "0" || percent == "100" || percent == "-1";
}

// The log of one call's events (logGrpc), after the request line was written.
class CallLog
{
public:
    // Copies the request, because the callbacks that log the replies run long after the caller's
    // request may be gone. The copy is kept as a plain Message, so one CallLog type serves every
    // request type.
    template <typename Request>
    explicit CallLog(const Request& request)
        : request{std::make_shared<Request>(request)}, request_text{masked_request_repr(request)}
    {
    }

    void sent() const { log_line(LogLevel::info, "Sent " + request_text); }
    void reply(const google::protobuf::Message& reply) const
    {
        if (!logged_launch_reply(reply))
            return;
        log_line(LogLevel::info, request_text + " received " + masked_reply_repr(*request, reply));
    }
    // Sets the flag that keeps done() silent, so a failed call leaves one closing line in the log
    // and not two. The stack is that of the callback reporting the error, not of the code that
    // made the call.
    void error(const Error& error)
    {
        failed = true;
        log_line(LogLevel::error, request_text + " received an error", error.describe(),
                 current_stack_trace());
    }
    // The end of a stream that did not fail (a failed one was logged by its error).
    void done() const
    {
        if (!failed)
            log_line(LogLevel::info, request_text + " is done");
    }

private:
    std::shared_ptr<const google::protobuf::Message> request;
    std::string request_text;
    bool failed = false;
};

// Keeps the order of the names and any duplicates; an empty list gives a message without names.
InstanceNames instance_names(const QStringList& names)
{
    InstanceNames result;
    for (const auto& name : names)
        result.add_instance_name(name.toStdString());
    return result;
}
} // namespace

// The reply's type is found at run time, since the replies share no base with an update_info
// field. A call that sets check_updates needs its reply type in this chain; otherwise the update
// check gets an empty UpdateInfo.
UpdateInfo update_info_of(const google::protobuf::Message& reply)
{
    if (const auto* r = dynamic_cast<const VersionReply*>(&reply))
        return r->update_info();
    if (const auto* r = dynamic_cast<const StartReply*>(&reply))
        return r->update_info();
    if (const auto* r = dynamic_cast<const NetworksReply*>(&reply))
        return r->update_info();
    if (const auto* r = dynamic_cast<const InfoReply*>(&reply))
        return r->update_info();
    if (const auto* r = dynamic_cast<const LaunchReply*>(&reply))
        return r->update_info();
    return {};
}

// What the client's thread and the workers share. The mutex guards the three members after it, and
// reap expects its caller to hold it.
struct GrpcClient::Calls
{
    struct Worker
    {
        std::thread thread;
        // Set by the worker as its last step and shared with it, so that reap can tell a thread
        // that is ending from one that would block the join.
        std::shared_ptr<std::atomic<bool>> finished;
    };

    std::mutex mutex;
    std::list<Worker> workers;
    // The contexts of the calls in flight, so that the client's end can cancel them.
    std::list<std::weak_ptr<grpc::ClientContext>> contexts;
    // Goes from false to true once, in the destructor. From then on call starts nothing new, and
    // the waiting loops that check it give up.
    bool closing = false;

    // Clears away ended workers each time a new one is started, so the list does not grow with the
    // number of calls made. Without it their threads would stay unjoined until the client is
    // destroyed.
    void reap()
    {
        for (auto it = workers.begin(); it != workers.end();)
        {
            if (!it->finished->load())
            {
                ++it;
                continue;
            }
            // The flag is already set, so this waits only for the thread's exit. The join has to
            // come before the erase: destroying a std::thread that is still joinable ends the
            // program.
            it->thread.join();
            it = workers.erase(it);
        }
        // The list holds weak pointers, so it keeps no context alive; an entry expires once the
        // worker and the cancel function of its call have both let go.
        contexts.remove_if([](const auto& context) { return context.expired(); });
    }
};

// The channel is kept beside the stub made from it, because await_connection has to watch its
// state, which the stub does not offer.
GrpcClient::GrpcClient(std::shared_ptr<grpc::Channel> channel, UpdateCheck check_for_update)
    : channel{channel}, stub{Rpc::NewStub(channel)},
      check_for_update{std::move(check_for_update)}, calls{std::make_unique<Calls>()}
{
}

GrpcClient::~GrpcClient()
{
    // The flag and the cancellations share one locked section with no gap between them. A call
    // registers its context under the same mutex, so it has either done so already and is
    // cancelled here, or it finds closing set and never starts.
    std::list<Calls::Worker> workers;
    {
        const std::lock_guard lock{calls->mutex};
        calls->closing = true;
        for (const auto& weak : calls->contexts)
            if (const auto context = weak.lock())
                context->TryCancel();
        workers.swap(calls->workers);
    }
    // Joined without the mutex, because a worker in await_connection or waiting after a set takes
    // it to read closing; holding it here would block both for good. Joining in the destructor's
    // body also matters: the members that the workers use through this are still alive.
    for (auto& worker : workers)
        worker.thread.join();
}

std::shared_ptr<grpc::Channel> GrpcClient::make_channel(const ServerAddress& address,
                                                        const KeyCertificatePair& identity,
                                                        const QByteArray& root_certificate)
{
    // The client's own certificate is trusted beside the daemon's root. Being a client-only
    // certificate that signs nothing, it vouches for no server: the daemon's root still decides.
    auto trusted = identity.certificate;
    // PEM blocks have to start on a line of their own. Without the line break, the END line of the
    // first certificate would run into the BEGIN line of the root appended to it. An empty
    // certificate gets none.
    if (!trusted.isEmpty() && !trusted.endsWith('\n'))
        trusted += '\n';
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = (trusted + root_certificate).toStdString();
    options.pem_private_key = identity.key.toStdString();
    options.pem_cert_chain = identity.certificate.toStdString();

    grpc::ChannelArguments arguments;
    // The daemon's certificate names every address it listens as: the client checks it against
    // the one it dials ("localhost" for a unix socket).
    arguments.SetSslTargetNameOverride(utils::server_name_of(address.grpc_target()));
    // The daemon is local: while it is away the channel tries again every second, so that the
    // first poll after its return reaches it. With the default back-off, growing to two minutes,
    // every call fails at once until the next attempt, long after the daemon answers again.
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    // Creating the channel does not connect it yet: the connection is attempted when the first
    // call is made or when await_connection asks for the state with true.
    return grpc::CreateCustomChannel(address.grpc_target(), grpc::SslCredentials(options),
                                     arguments);
}

// Throws std::runtime_error when the library behind the bridge could not be loaded, with its load
// error if there is one. This is checked before the address and certificates are asked for, as
// those come through the same bridge.
std::unique_ptr<GrpcClient> GrpcClient::create(ClientBridge& bridge, UpdateCheck check_for_update)
{
    if (!bridge.is_ffi_available())
        throw std::runtime_error{bridge.ffi_load_error().value_or("FFI library not available")};
    const auto address = bridge.get_server_address();
    const auto identity = bridge.get_cert_pair();
    const auto root = bridge.get_root_cert();
    return std::make_unique<GrpcClient>(make_channel(address, identity, root),
                                        std::move(check_for_update));
}

// Starts one thread per piece of work, with no upper limit and no queue: blocking work never holds
// up another call. What the work captures has to be usable from that thread, and results go back
// through post.
void GrpcClient::run_on_worker(std::function<void()> work)
{
    // Held until the new thread is in the list, so that reaping and adding cannot interleave with
    // another caller changing it.
    const std::lock_guard lock{calls->mutex};
    calls->reap();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    calls->workers.push_back({std::thread{[work = std::move(work), finished]
                                          {
                                              // The work must not throw: an exception that leaves
                                              // a thread's function ends the program, so failures
                                              // have to be turned into posted results.
                                              work();
                                              finished->store(true);
                                          }},
                              finished});
}

// Can be called from any thread. Functions posted by one worker run in the order of posting, which
// call relies on to deliver the replies before the end.
void GrpcClient::post(std::function<void()> function)
{
    // Queued to this object: a client that is gone by then drops what was posted to it.
    QMetaObject::invokeMethod(this, std::move(function), Qt::QueuedConnection);
}

// Blocks its thread, so it belongs on a worker. It returns no verdict: whether the channel is
// ready or the time has run out, the call is made next and its status tells the outcome.
void GrpcClient::await_connection()
{
    // A call made while the channel is in back-off fails at once and leaves nobody polling the
    // connection that the channel then tries: its handshake would go on only at the library's
    // backup poll, every five seconds, and the daemon that came back would be reached some ten
    // seconds late. Waiting for the channel's state to change polls it meanwhile.
    constexpr std::chrono::milliseconds longest{1900};
    // The longest wait of 1900 ms is thus made of about 19 slices, and closing is looked at before
    // each, so destruction is held up by roughly 100 ms at most.
    constexpr std::chrono::milliseconds slice{100};
    const auto until = std::chrono::steady_clock::now() + longest;
    // Passing true also makes an idle channel start connecting; merely reading the state would
    // leave it idle and the loop would wait for nothing. A channel that is ready at the first look
    // skips the loop.
    for (auto state = channel->GetState(true);
         state != GRPC_CHANNEL_READY && std::chrono::steady_clock::now() < until;
         state = channel->GetState(true))
    {
        {
            const std::lock_guard lock{calls->mutex};
            if (calls->closing)
                return;
        }
        // In slices, so that a client being destroyed does not wait for the whole period.
        channel->WaitForStateChange(state, std::chrono::system_clock::now() + slice);
    }
}

// Wraps one request and its replies as a Stream whose callbacks are posted to the client's thread.
// The method opens the bidirectional stream on the stub, and reach asks for a wait for the
// connection first.
template <typename Request, typename Reply, typename Method>
Stream<Reply> GrpcClient::call(Method method, const Request& request, bool reach)
{
    return Stream<Reply>{
        [this, method, request, reach](typename Stream<Reply>::Sink sink) -> std::function<void()>
        {
            // Shared between the worker, which needs it until Finish has returned, and the cancel
            // function handed to the listener, which may outlive the worker.
            auto context = std::make_shared<grpc::ClientContext>();
            {
                const std::lock_guard lock{calls->mutex};
                // A closed client still answers: the listener gets CANCELLED and the end at once,
                // and an empty function because there is nothing to cancel.
                if (calls->closing)
                {
                    sink->error(Error::rpc(grpc::StatusCode::CANCELLED, "Client closed"));
                    sink->done();
                    return {};
                }
                calls->contexts.push_back(context);
            }
            run_on_worker(
                [this, method, request, sink, context, reach]
                {
                    if (reach)
                        await_connection();
                    auto stream = method(*stub, context.get());
                    // A failed write shows in the status that Finish returns.
                    stream->Write(request);
                    // Tells the daemon that no further request follows, so that it can finish its
                    // side; the replies can still be read after this.
                    stream->WritesDone();
                    // Read returns false both at the regular end and on failure; Finish tells them
                    // apart. The posted function holds its own copy of the reply, because the loop
                    // clears and refills this one while the copy may still be queued.
                    for (Reply reply; stream->Read(&reply); reply.Clear())
                        post([sink, reply] { sink->event(reply); });
                    const auto status = stream->Finish();
                    // Queued after the last reply, so the listener has seen all of them by now. A
                    // failure comes as error followed by done, a success as done alone; done
                    // therefore marks the end in either case.
                    post(
                        [sink, status]
                        {
                            if (!status.ok())
                                sink->error(Error::rpc(status));
                            sink->done();
                        });
                });
            // Does not wait for the worker. Cancelling makes its pending Read return false and
            // Finish report CANCELLED, which lets the thread run to its end.
            return [context] { context->TryCancel(); };
        }};
}

// Turns a reply stream into a single result. An empty optional means that the call succeeded
// without any reply, which is not an error here; methods that cannot do without one pass the
// result through required.
template <typename Request, typename Reply, typename Method>
Future<std::optional<Reply>> GrpcClient::do_rpc(Method method, const Request& request,
                                                RpcOptions options)
{
    auto log = options.log ? std::make_shared<CallLog>(request) : nullptr;
    if (log)
        log->sent();

    Promise<std::optional<Reply>> promise;
    auto last = std::make_shared<std::optional<Reply>>();
    // Held by pointer because the error callback has to reach the subscription, yet it is created
    // before listen returns one.
    auto subscription = std::make_shared<Subscription>();
    *subscription = call<Request, Reply>(method, request, options.reach_first)
                        .listen({[this, options, log, last](const Reply& reply)
                                 {
                                     // Runs for each reply and not just for the last. The function
                                     // itself is tested too, as a client may have been created
                                     // without an update check.
                                     if (options.check_updates && check_for_update)
                                         check_for_update(update_info_of(reply));
                                     if (log)
                                         log->reply(reply);
                                     *last = reply;
                                 },
                                 [log, promise, subscription](const Error& error) mutable
                                 {
                                     if (log)
                                         log->error(error);
                                     // The replies before an error are not the result.
                                     promise.reject(error);
                                     subscription->cancel();
                                 },
                                 [log, promise, last]() mutable
                                 {
                                     if (log)
                                         log->done();
                                     // With the replies A, B and C the result is C, since each one
                                     // replaced the one before; without replies it is the empty
                                     // optional that last began as.
                                     promise.resolve(*last);
                                 }});
    return promise.future();
}

// Wraps a stub method in a function object that call can pass to a worker. The context is an
// argument and not captured, because each call makes its own.
#define KESTROVIA_RPC_METHOD(name)                                                                 \
    [](Rpc::Stub& stub, grpc::ClientContext* context) { return stub.name(context); }

namespace
{
// The reply itself, or a failure when the daemon ended the call without one.
template <typename Reply>
const Reply& required(const std::optional<Reply>& reply)
{
    // The reference returned points into the optional passed in, so callers copy what they need
    // out of it before their function returns.
    if (!reply)
        throw std::runtime_error{"Null check operator used on a null value"};
    return *reply;
}
} // namespace

// Sends the launch and then the mounts one at a time, all as events of one stream. Settling the
// cancel future ends only the launch phase, while cancelling the subscription stops whatever is
// running.
Stream<LaunchResult> GrpcClient::launch(const LaunchRequest& request, Future<Done> cancel,
                                        std::vector<MountRequest> mounts)
{
    return Stream<LaunchResult>{
        [this, request, cancel,
         mounts = std::move(mounts)](Stream<LaunchResult>::Sink sink) -> std::function<void()>
        {
            // The state shared by the callbacks of one listener. current is first the launch and
            // then the mount in progress, so cancelling it always hits the running call; launching
            // ends with the launch or its cancellation, and stopped means that the listener has
            // left.
            struct Run
            {
                Subscription current;
                bool launching = true;
                bool stopped = false;
            };
            auto run = std::make_shared<Run>();
            auto launch_log = std::make_shared<CallLog>(request);
            launch_log->sent();

            // Each mount request after the one before has ended, failed or not.
            auto mount_from = std::make_shared<std::function<void(std::size_t)>>();
            *mount_from = [this, run, sink, mounts, mount_from](std::size_t index)
            {
                // Reached when the listener left between two mounts; no further request is sent
                // for it.
                if (run->stopped)
                    return;
                // With two mounts, the indexes 0 and 1 send requests and 2 ends the stream. An
                // empty list ends it at index 0, right after the launch.
                if (index == mounts.size())
                    return sink->done();
                auto log = std::make_shared<CallLog>(mounts[index]);
                log->sent();
                run->current =
                    call<MountRequest, MountReply>(KESTROVIA_RPC_METHOD(mount), mounts[index])
                        .listen({[log, sink](const MountReply& reply)
                                 {
                                     log->reply(reply);
                                     sink->event(LaunchResult{reply});
                                 },
                                 [log, sink](const Error& error)
                                 {
                                     log->error(error);
                                     // Reported without ending the stream: the end of this mount
                                     // still starts the next one. A listener can therefore receive
                                     // several errors before the single done.
                                     sink->error(error);
                                 },
                                 [log, mount_from, index]
                                 {
                                     log->done();
                                     (*mount_from)(index + 1);
                                 }});
            };

            auto failed = std::make_shared<bool>(false);
            run->current = call<LaunchRequest, LaunchReply>(KESTROVIA_RPC_METHOD(launch), request)
                               .listen({[this, launch_log, sink](const LaunchReply& reply)
                                        {
                                            if (check_for_update)
                                                check_for_update(update_info_of(reply));
                                            launch_log->reply(reply);
                                            sink->event(LaunchResult{reply});
                                        },
                                        [launch_log, sink, failed](const Error& error)
                                        {
                                            *failed = true;
                                            launch_log->error(error);
                                            sink->error(error);
                                        },
                                        [run, launch_log, sink, failed, mount_from]
                                        {
                                            run->launching = false;
                                            launch_log->done();
                                            // A failed launch sends no mount requests, as its
                                            // error has already reached the listener and only the
                                            // end is left to report.
                                            if (*failed)
                                                return sink->done();
                                            (*mount_from)(0);
                                        }});

            cancel.on_settled(
                [run, launch_log, sink](const Future<Done>&)
                {
                    // A cancellation that comes once the mounts have begun is ignored, so it does
                    // not interrupt them. The same holds after the listener has left.
                    if (!run->launching || run->stopped)
                        return;
                    run->launching = false;
                    run->current.cancel();
                    // The error is made here and not awaited from the daemon, so the listener
                    // learns of the cancellation straight away, in the same form as a failed call:
                    // error, then done.
                    const auto cancelled = Error::rpc(grpc::StatusCode::CANCELLED, "Cancelled");
                    launch_log->error(cancelled);
                    sink->error(cancelled);
                    sink->done();
                });

            return [run]
            {
                // Set before the cancellation, so that mount_from finds it should the end of the
                // current call still come through.
                run->stopped = true;
                run->current.cancel();
            };
        }};
}

Future<std::optional<StartReply>> GrpcClient::start(const QStringList& names)
{
    StartRequest request;
    *request.mutable_instance_names() = instance_names(names);
    return do_rpc<StartRequest, StartReply>(KESTROVIA_RPC_METHOD(start), request,
                                            {.check_updates = true});
}

Future<std::optional<StopReply>> GrpcClient::stop(const QStringList& names)
{
    StopRequest request;
    *request.mutable_instance_names() = instance_names(names);
    return do_rpc<StopRequest, StopReply>(KESTROVIA_RPC_METHOD(stop), request);
}

Future<std::optional<SuspendReply>> GrpcClient::suspend(const QStringList& names)
{
    SuspendRequest request;
    *request.mutable_instance_names() = instance_names(names);
    return do_rpc<SuspendRequest, SuspendReply>(KESTROVIA_RPC_METHOD(suspend), request);
}

Future<std::optional<DeleteReply>> GrpcClient::purge(const QStringList& names)
{
    DeleteRequest request;
    // Each name gets a pair with no snapshot named in it.
    for (const auto& name : names)
        request.add_instance_snapshot_pairs()->set_instance_name(name.toStdString());
    request.set_purge(true);
    return do_rpc<DeleteRequest, DeleteReply>(KESTROVIA_RPC_METHOD(delet), request);
}

Future<std::vector<DetailedInfoItem>> GrpcClient::info()
{
    // Writes no log lines, and waits on its worker for the channel to connect before sending,
    // which the calls started by hand do not.
    return do_rpc<InfoRequest, InfoReply>(
               KESTROVIA_RPC_METHOD(info), InfoRequest{},
               {.check_updates = true, .log = false, .reach_first = true})
        .then(
            [](const std::optional<InfoReply>& reply)
            {
                const auto& details = required(reply).details();
                // Copies the items out of the reply, so the list stays valid after it is gone.
                return std::vector<DetailedInfoItem>{details.begin(), details.end()};
            });
}

// Uses on_settled where other methods use then, because one particular failure has to become a
// successful, empty list.
Future<std::vector<Zone>> GrpcClient::zones()
{
    Promise<std::vector<Zone>> promise;
    do_rpc<ZonesRequest, ZonesReply>(KESTROVIA_RPC_METHOD(zones), ZonesRequest{},
                                     {.log = false, .reach_first = true})
        .on_settled(
            [promise](const Future<std::optional<ZonesReply>>& reply) mutable
            {
                if (reply.has_error())
                {
                    const auto& error = reply.error();
                    // Both the code and the text have to match. FAILED_PRECONDITION with a
                    // different message is still passed on as an error, and so is "not supported"
                    // under another code.
                    if (error.is_rpc() && error.code() == grpc::StatusCode::FAILED_PRECONDITION &&
                        error.message().find("not supported") != std::string::npos)
                        return promise.resolve({});
                    return promise.reject(error);
                }
                if (!reply.value())
                    return promise.reject(Error::other("Null check operator used on a null value"));
                const auto& zones = reply.value()->zones();
                promise.resolve(std::vector<Zone>{zones.begin(), zones.end()});
            });
    return promise.future();
}

Future<std::optional<ZonesStateReply>> GrpcClient::zones_state(const QStringList& zones,
                                                               bool available)
{
    ZonesStateRequest request;
    request.set_available(available);
    for (const auto& zone : zones)
        request.add_zones(zone.toStdString());
    return do_rpc<ZonesStateRequest, ZonesStateReply>(KESTROVIA_RPC_METHOD(zones_state), request);
}

Future<FindReply> GrpcClient::find()
{
    // The lambda returns by value, so the reply is copied and the reference from required does not
    // escape.
    return do_rpc<FindRequest, FindReply>(KESTROVIA_RPC_METHOD(find), FindRequest{})
        .then([](const std::optional<FindReply>& reply) { return required(reply); });
}

Future<std::vector<NetInterface>> GrpcClient::networks()
{
    return do_rpc<NetworksRequest, NetworksReply>(KESTROVIA_RPC_METHOD(networks), NetworksRequest{},
                                                  {.check_updates = true})
        .then(
            [](const std::optional<NetworksReply>& reply)
            {
                const auto& interfaces = required(reply).interfaces();
                return std::vector<NetInterface>{interfaces.begin(), interfaces.end()};
            });
}

Future<QString> GrpcClient::get(const QString& key)
{
    GetRequest request;
    request.set_key(key.toStdString());
    return do_rpc<GetRequest, GetReply>(KESTROVIA_RPC_METHOD(get), request)
        .then([](const std::optional<GetReply>& reply)
              { return QString::fromStdString(required(reply).value()); });
}

// Resolves only after the daemon has answered again, so a caller can take the change as in force.
// A refused set is rejected at once, without that wait.
Future<std::optional<SetReply>> GrpcClient::set(const QString& key, const QString& value)
{
    SetRequest request;
    request.set_key(key.toStdString());
    request.set_val(value.toStdString());
    Promise<std::optional<SetReply>> promise;
    do_rpc<SetRequest, SetReply>(KESTROVIA_RPC_METHOD(set), request)
        .on_settled(
            [this, promise](const Future<std::optional<SetReply>>& done) mutable
            {
                if (done.has_error())
                    return promise.reject(done.error());
                // A change that the daemon restarts for is in force once the restarted daemon
                // answers; the daemon that restarts refuses calls before it acknowledges it.
                run_on_worker(
                    [this, promise, reply = done.value()]() mutable
                    {
                        // Runs after each accepted set, whether or not the daemon restarts for
                        // that key. It can block for minutes, which is why it has a worker of its
                        // own.
                        const bool answered =
                            wait_until_daemon_answers(*stub, daemon_restart_deadline, {},
                                                      [this]
                                                      {
                                                          // Lets the wait end early when the client is being
                                                          // destroyed; the destructor joins this worker and
                                                          // would otherwise be held up until the deadline.
                                                          const std::lock_guard lock{calls->mutex};
                                                          return calls->closing;
                                                      });
                        post(
                            [promise, reply, answered]() mutable
                            {
                                // This rejection does not mean that the change was refused: the
                                // daemon had accepted it before the wait began, as the message
                                // says.
                                if (!answered)
                                    return promise.reject(Error::rpc(grpc::StatusCode::UNAVAILABLE,
                                                                     daemon_not_back_message));
                                promise.resolve(reply);
                            });
                    });
            });
    return promise.future();
}

Stream<SetReply> GrpcClient::set_streaming(const QString& key)
{
    SetRequest request;
    request.set_key(key.toStdString());
    request.set_val("hcs");
    // Uses call directly, since do_rpc would keep only the last reply and the listener is to see
    // each of them.
    auto raw = call<SetRequest, SetReply>(KESTROVIA_RPC_METHOD(set), request);
    return Stream<SetReply>{
        [this, raw, request](Stream<SetReply>::Sink sink) -> std::function<void()>
        {
            auto log = std::make_shared<CallLog>(request);
            log->sent();
            auto failed = std::make_shared<bool>(false);
            auto subscription = std::make_shared<Subscription>(raw.listen(
                {[log, sink](const SetReply& reply)
                 {
                     log->reply(reply);
                     sink->event(reply);
                 },
                 [log, sink, failed](const Error& error)
                 {
                     *failed = true;
                     log->error(error);
                     sink->error(error);
                 },
                 [this, log, sink, failed]
                 {
                     log->done();
                     // The set itself failed, so there is no restart to wait for and the stream
                     // ends at once.
                     if (*failed)
                         return sink->done();
                     // As for set: the new driver is in force once the restarted daemon
                     // answers, and what is asked of it next must reach that one.
                     run_on_worker(
                         [this, sink]
                         {
                             const bool answered = wait_until_daemon_answers(
                                 *stub, daemon_restart_deadline, {},
                                 [this]
                                 {
                                     const std::lock_guard lock{calls->mutex};
                                     return calls->closing;
                                 });
                             post(
                                 [sink, answered]
                                 {
                                     // The end comes in both cases and only the error before it
                                     // differs, so a listener must not take done alone as success.
                                     if (!answered)
                                         sink->error(Error::rpc(grpc::StatusCode::UNAVAILABLE,
                                                                daemon_not_back_message));
                                     sink->done();
                                 });
                         });
                 }}));
            return [subscription] { subscription->cancel(); };
        }};
}

Future<DaemonInfoReply> GrpcClient::daemon_info()
{
    return do_rpc<DaemonInfoRequest, DaemonInfoReply>(KESTROVIA_RPC_METHOD(daemon_info),
                                                      DaemonInfoRequest{})
        .then([](const std::optional<DaemonInfoReply>& reply) { return required(reply); });
}

Future<std::optional<SSHInfo>> GrpcClient::ssh_info(const QString& name)
{
    SSHInfoRequest request;
    request.add_instance_name(name.toStdString());
    return do_rpc<SSHInfoRequest, SSHInfoReply>(KESTROVIA_RPC_METHOD(ssh_info), request)
        .then(
            [name = name.toStdString()](const std::optional<SSHInfoReply>& reply)
            {
                const auto& map = required(reply).ssh_info();
                const auto found = map.find(name);
                // A reply that lacks the name gives an empty optional, while a call without any
                // reply fails in required: asking for "a" and getting only "b" is not an error.
                return found == map.end() ? std::nullopt : std::optional<SSHInfo>{found->second};
            });
}

Future<std::optional<MountReply>> GrpcClient::mount(const MountRequest& request)
{
    return do_rpc<MountRequest, MountReply>(KESTROVIA_RPC_METHOD(mount), request);
}

Future<std::optional<UmountReply>> GrpcClient::umount(const QString& name, const QString& target)
{
    UmountRequest request;
    auto* path = request.add_target_paths();
    path->set_instance_name(name.toStdString());
    path->set_target_path(target.toStdString());
    return do_rpc<UmountRequest, UmountReply>(KESTROVIA_RPC_METHOD(umount), request);
}

Future<QString> GrpcClient::version()
{
    return do_rpc<VersionRequest, VersionReply>(KESTROVIA_RPC_METHOD(version), VersionRequest{},
                                                {.check_updates = true})
        .then([](const std::optional<VersionReply>& reply)
              { return QString::fromStdString(required(reply).version()); });
}
} // namespace kestrovia::gui
