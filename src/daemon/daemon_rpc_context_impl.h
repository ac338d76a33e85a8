// The context of one call that the RPC server hands to the Daemon: it holds the promise the
// serving thread waits on, and the call's client logger until the call is complete; completing
// it ends what its stream takes.
#pragma once

#include "client_logger.h"

#include <kestrovia/daemon/daemon_rpc_context.h>
#include <kestrovia/logging/log.h>

#include <grpcpp/support/status.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <optional>

namespace kestrovia
{
template <typename Reply, typename Request>
class DaemonRpcContextImpl final : public DaemonRpcContext
{
public:
    // The promise, the stream and the logger must outlive this object. Log lines reach the
    // client from here on.
    DaemonRpcContextImpl(std::promise<grpc::Status>* status_promise,
                         SerializedServerStream<Reply, Request>* server,
                         std::int32_t verbosity_level,
                         logging::MultiplexingLogger* multiplexing_logger)
        : status_promise{status_promise}, server{server}
    {
        client_logger.emplace(verbosity_level, server, multiplexing_logger);
    }

    // Waits for a set_status that another thread is still running.
    ~DaemonRpcContextImpl() override
    {
        std::lock_guard lock{mutex};
        client_logger.reset();
    }

    void set_status(const grpc::Status& status) override
    {
        std::lock_guard lock{mutex};
        // A second completion would throw "promise already satisfied" into the handler's event
        // loop; the call has its status already, so it is only reported.
        if (completed)
        {
            logging::log_error("rpc",
                               "A call was completed twice; the second status ({}: {}) "
                               "is dropped",
                               static_cast<int>(status.error_code()), status.error_message());
            return;
        }
        // No log line reaches the client after its final status.
        client_logger.reset();
        completed = true;
        status_promise->set_value(status);
        // The serving thread writes what is still queued, then returns the status.
        if (server)
            server->finish();
    }

private:
    std::promise<grpc::Status>* const status_promise;
    SerializedServerStream<Reply, Request>* const server;
    std::optional<logging::ClientLogger<Reply, Request>> client_logger;
    bool completed{false};
    std::mutex mutex;
};
} // namespace kestrovia
