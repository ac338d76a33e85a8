// What a handler of the daemon holds of the call it serves: the one way to complete it.
#pragma once

#include <grpcpp/support/status.h>

namespace kestrovia
{
class DaemonRpcContext
{
public:
    virtual ~DaemonRpcContext() = default;

    // Hands the call's final status to the thread that serves it; exactly once per call, from
    // any thread. Log lines stop reaching the client from here on.
    virtual void set_status(const grpc::Status& status) = 0;
};
} // namespace kestrovia
