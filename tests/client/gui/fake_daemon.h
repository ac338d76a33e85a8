// The daemon's side for the GUI's tests: each method the GUI calls answers through a function
// the test sets (its stream in hand), and every request that arrives is recorded with the time
// it came. A method without a handler answers UNIMPLEMENTED. Serve it with test::RpcTestServer.
#pragma once

#include <kestrovia/rpc/kestrovia.grpc.pb.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kestrovia::test
{
// Plays the daemon for a test: a call is read, recorded and then passed to the function the test
// has set for that method. Calls come in on gRPC's threads while the test looks at the record from
// its own, so the list of arrivals is guarded by one mutex, and a condition variable wakes whoever
// waits for a request. Handlers run outside that mutex and are not protected by it, so a test sets
// one before the call that needs it. The record only grows, so counts cover the whole life of the
// object.
class FakeDaemon : public Rpc::Service
{
public:
    template <typename Reply, typename Request>
    using Handler =
        std::function<grpc::Status(const Request&, grpc::ServerReaderWriter<Reply, Request>*)>;

    struct Arrival
    {
        std::string method;
        std::string request; // the request in text form
        std::chrono::steady_clock::time_point time;
    };

// Gives each method a public handler and an override that passes everything to answer(). The
// stringized name is what gets recorded, so arrivals() and wait_for() need the exact spelling used
// here, for example "delet".
#define KESTROVIA_FAKE_METHOD(name, Request, Reply)                                                \
    Handler<Reply, Request> on_##name;                                                             \
    grpc::Status name(grpc::ServerContext*, grpc::ServerReaderWriter<Reply, Request>* stream)      \
        override                                                                                   \
    {                                                                                              \
        return answer(#name, on_##name, stream);                                                   \
    }
    KESTROVIA_FAKE_METHOD(launch, LaunchRequest, LaunchReply)
    KESTROVIA_FAKE_METHOD(mount, MountRequest, MountReply)
    KESTROVIA_FAKE_METHOD(umount, UmountRequest, UmountReply)
    KESTROVIA_FAKE_METHOD(info, InfoRequest, InfoReply)
    KESTROVIA_FAKE_METHOD(find, FindRequest, FindReply)
    KESTROVIA_FAKE_METHOD(networks, NetworksRequest, NetworksReply)
    KESTROVIA_FAKE_METHOD(ssh_info, SSHInfoRequest, SSHInfoReply)
    KESTROVIA_FAKE_METHOD(start, StartRequest, StartReply)
    KESTROVIA_FAKE_METHOD(stop, StopRequest, StopReply)
    KESTROVIA_FAKE_METHOD(suspend, SuspendRequest, SuspendReply)
    KESTROVIA_FAKE_METHOD(delet, DeleteRequest, DeleteReply)
    KESTROVIA_FAKE_METHOD(version, VersionRequest, VersionReply)
    KESTROVIA_FAKE_METHOD(get, GetRequest, GetReply)
    KESTROVIA_FAKE_METHOD(set, SetRequest, SetReply)
    KESTROVIA_FAKE_METHOD(daemon_info, DaemonInfoRequest, DaemonInfoReply)
    KESTROVIA_FAKE_METHOD(zones, ZonesRequest, ZonesReply)
    KESTROVIA_FAKE_METHOD(zones_state, ZonesStateRequest, ZonesStateReply)
#undef KESTROVIA_FAKE_METHOD

    // The ping of a client that waits for the daemon; unanswered (UNIMPLEMENTED, which counts
    // as an answer) unless a test sets it.
    std::function<grpc::Status()> on_ping;
    // A unary call, so it cannot go through answer(), which reads from a stream. It is recorded
    // with an empty request text. The lock ends before on_ping runs, so a slow handler does not
    // hold up other calls.
    grpc::Status ping(grpc::ServerContext*, const PingRequest*, PingReply*) override
    {
        {
            const std::lock_guard lock{mutex};
            arrived.push_back({"ping", "", std::chrono::steady_clock::now()});
        }
        arrival.notify_all();
        return on_ping ? on_ping() : grpc::Status{grpc::StatusCode::UNIMPLEMENTED, "no ping"};
    }

    // A handler that writes each reply in turn and ends with `status`.
    template <typename Reply, typename Request>
    static Handler<Reply, Request> replies(std::vector<Reply> replies,
                                           grpc::Status status = grpc::Status::OK)
    {
        // Replies and status are captured by value, so the handler outlives the arguments and
        // gives the same answer to every call. The replies go out before the status: one reply
        // with a failing status reaches the client as a reply and then an error, and an empty list
        // as the bare status.
        return [replies, status](const Request&, grpc::ServerReaderWriter<Reply, Request>* stream)
        {
            for (const auto& reply : replies)
                stream->Write(reply);
            return status;
        };
    }

    std::vector<Arrival> arrivals() const
    {
        const std::lock_guard lock{mutex};
        return arrived;
    }
    // Filters the copy made by the other overload, which takes the lock itself. The mutex is not
    // recursive, so this must not be called with it held.
    std::vector<Arrival> arrivals(const std::string& method) const
    {
        std::vector<Arrival> of_method;
        for (const auto& arrival : arrivals())
            if (arrival.method == method)
                of_method.push_back(arrival);
        return of_method;
    }
    // Waits (generously) until `count` requests of `method` have arrived.
    bool wait_for(const std::string& method, std::size_t count,
                  std::chrono::seconds limit = std::chrono::seconds{30}) const
    {
        std::unique_lock lock{mutex};
        // Counts from the start of the record, not from this call, so requests that came earlier
        // satisfy it at once. It returns false when the limit passes first.
        return arrival.wait_for(lock, limit,
                                [&]
                                {
                                    std::size_t seen = 0;
                                    for (const auto& a : arrived)
                                        seen += a.method == method;
                                    return seen >= count;
                                });
    }

private:
    template <typename Reply, typename Request>
    grpc::Status answer(const char* method, const Handler<Reply, Request>& handler,
                        grpc::ServerReaderWriter<Reply, Request>* stream)
    {
        Request request;
        // A client that closes its side without sending anything is refused and leaves no trace in
        // the record.
        if (!stream->Read(&request))
            return {grpc::StatusCode::INVALID_ARGUMENT, "no request"};
        {
            // Recorded before the handler runs, so wait_for() can return while the call is still
            // in progress, and a method without a handler is recorded too.
            const std::lock_guard lock{mutex};
            arrived.push_back(
                {method, request.ShortDebugString(), std::chrono::steady_clock::now()});
        }
        arrival.notify_all();
        if (!handler)
            return {grpc::StatusCode::UNIMPLEMENTED, "not in this test"};
        // Called without the lock, because a handler may block for long, as one that holds a
        // launch open does, while the test still reads the record.
        return handler(request, stream);
    }

    // Mutable so that the const queries can lock and wait.
    mutable std::mutex mutex;
    mutable std::condition_variable arrival;
    std::vector<Arrival> arrived;
};
} // namespace kestrovia::test
