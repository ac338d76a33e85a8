// The test's OpenSSH server handed out as if it were an instance: the SSH details a daemon's
// ssh_info reply carries for it, and a handler of the fake daemon that gives them for every
// instance a client asks for; and an info answer that goes with it.
#pragma once

#include "mocks/fake_rpc_service.h"
#include "support/sshd_server.h"

#include <kestrovia/rpc/kestrovia.pb.h>

namespace kestrovia::test
{
inline SSHInfo ssh_info_for(const SshdServer& sshd)
{
    SSHInfo info;
    info.set_host(sshd.host());
    info.set_port(sshd.port());
    info.set_username(sshd.user());
    info.set_priv_key_base64(sshd.client_private_key());
    return info;
}

// Reads the request and answers one reply naming `sshd` for each instance; `sshd` must outlive
// the calls.
inline FakeRpcService::Handler<SSHInfoReply, SSHInfoRequest> answer_with(const SshdServer& sshd)
{
    return [&sshd](auto* stream)
    {
        SSHInfoRequest request;
        stream->Read(&request);
        SSHInfoReply reply;
        for (const auto& name : request.instance_name())
            (*reply.mutable_ssh_info())[name] = ssh_info_for(sshd);
        stream->Write(reply);
        return grpc::Status::OK;
    };
}

// Answers info of the first instance asked for with its name alone: it has no mounts, so exec
// runs in the login folder.
inline FakeRpcService::Handler<InfoReply, InfoRequest> answer_info_without_mounts()
{
    return [](auto* stream)
    {
        InfoRequest request;
        stream->Read(&request);
        InfoReply reply;
        reply.add_details()->set_name(request.instance_snapshot_pairs(0).instance_name());
        stream->Write(reply);
        return grpc::Status::OK;
    };
}
} // namespace kestrovia::test
