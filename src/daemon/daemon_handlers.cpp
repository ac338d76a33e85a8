/*
 * Ends each of its RPC requests with a gRPC UNIMPLEMENTED status through one shared helper, which
 * gets the call's context and the request's name. The request and stream parameters are unnamed
 * because nothing reads them. The two bridge functions have no context to set a status on, so they
 * answer by return value or by exception.
 */
#include <kestrovia/daemon/daemon.h>

#include <fmt/format.h>

#include <stdexcept>

// The request handlers that are not built yet: each completes its call at once, so that no
// client waits for an answer that never comes. A handler replaces its entry here when it lands.
namespace kestrovia
{
namespace
{
// The status on the context is the whole result: nothing is written to the reply stream. For "get"
// the text is "The 'get' request is not available yet". Each caller passes its name as a literal,
// which has to be changed along with the method's.
void not_available(DaemonRpcContext* context, const char* method)
{
    context->set_status(grpc::Status{grpc::StatusCode::UNIMPLEMENTED,
                                     fmt::format("The '{}' request is not available yet", method)});
}
} // namespace

void Daemon::get(const GetRequest*, ServerStream<GetReply, GetRequest>*, DaemonRpcContext* context)
{
    not_available(context, "get");
}

void Daemon::set(const SetRequest*, ServerStream<SetReply, SetRequest>*, DaemonRpcContext* context)
{
    not_available(context, "set");
}

void Daemon::keys(const KeysRequest*, ServerStream<KeysReply, KeysRequest>*,
                  DaemonRpcContext* context)
{
    not_available(context, "keys");
}

void Daemon::authenticate(const AuthenticateRequest*,
                          ServerStream<AuthenticateReply, AuthenticateRequest>*,
                          DaemonRpcContext* context)
{
    not_available(context, "authenticate");
}

void Daemon::clone(const CloneRequest*, ServerStream<CloneReply, CloneRequest>*,
                   DaemonRpcContext* context)
{
    not_available(context, "clone");
}

void Daemon::snapshot(const SnapshotRequest*, ServerStream<SnapshotReply, SnapshotRequest>*,
                      DaemonRpcContext* context)
{
    not_available(context, "snapshot");
}

void Daemon::restore(const RestoreRequest*, ServerStream<RestoreReply, RestoreRequest>*,
                     DaemonRpcContext* context)
{
    not_available(context, "restore");
}

void Daemon::zones(const ZonesRequest*, ServerStream<ZonesReply, ZonesRequest>*,
                   DaemonRpcContext* context)
{
    not_available(context, "zones");
}

void Daemon::zones_state(const ZonesStateRequest*,
                         ServerStream<ZonesStateReply, ZonesStateRequest>*,
                         DaemonRpcContext* context)
{
    not_available(context, "zones_state");
}

// Gives the same answer for whatever name it gets, the empty one included, which agrees with
// add_bridged_interface() below never completing.
bool Daemon::is_bridged(const std::string&)
{
    return false;
}

// Does not return normally, so callers must be ready for std::runtime_error.
void Daemon::add_bridged_interface(const std::string& name)
{
    throw std::runtime_error{fmt::format("Cannot bridge instance {}: not available yet", name)};
}
} // namespace kestrovia
