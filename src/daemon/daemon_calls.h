// What the daemon's request handlers share that speaks gRPC: the calls' messages and streams,
// which the daemon's own header only names, the result of an asynchronous operation, and the
// parts of the daemon's records that hold messages. Included by the handlers' files (and the
// daemon's tests), never by a header another library sees.
#pragma once

#include "daemon_rpc.h"
#include "instance_selection.h"

#include <kestrovia/daemon/daemon.h>
#include <kestrovia/daemon/daemon_rpc_context.h>
#include <kestrovia/network_interface.h>
#include <kestrovia/rpc/kestrovia.pb.h>

#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrovia
{
// `context` is null when no client waits for the operation.
struct AsyncOperationStatus
{
    grpc::Status status;
    DaemonRpcContext* context{nullptr};
};

// The checked arguments of a create or launch request, handed to the creation worker.
struct LaunchArguments
{
    std::int64_t mem_size{0};
    std::optional<std::int64_t> disk_size;
    std::string name;
    std::string zone;
    std::vector<NetworkInterface> extra_interfaces;
    std::vector<std::string> networks_to_bridge;
    LaunchError errors;
    // What the host cannot give of what was asked, each text naming its limit.
    std::vector<std::string> beyond_host;
};
} // namespace kestrovia
