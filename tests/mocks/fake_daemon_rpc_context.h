// The context of one call as a handler of the daemon sees it: keeps the status it is given and
// fails the test when a call is completed twice. Safe to use from several threads.
#pragma once

#include <kestrovia/daemon/daemon_rpc_context.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

namespace kestrovia::test
{
class FakeDaemonRpcContext : public DaemonRpcContext
{
public:
    void set_status(const grpc::Status& status) override
    {
        std::lock_guard lock{mutex};
        if (completed)
            ADD_FAILURE() << "call completed twice; again with " << status.error_message();
        completed = status;
    }

    std::optional<grpc::Status> status() const
    {
        std::lock_guard lock{mutex};
        return completed;
    }

private:
    mutable std::mutex mutex;
    std::optional<grpc::Status> completed;
};
} // namespace kestrovia::test
