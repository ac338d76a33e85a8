// What the terminal tests share: the fake daemon's SSH details answer for the test's server.
#pragma once

#include "client/gui/fake_daemon.h"
#include "support/sshd_server.h"
#include "support/sshd_ssh_info.h"

#include <string>

namespace kestrovia::test
{
// Answers every instance named in the request but `unknown` with the server's details; `sshd`
// must outlive the calls.
inline FakeDaemon::Handler<SSHInfoReply, SSHInfoRequest> ssh_info_of(const SshdServer& sshd,
                                                                     std::string unknown = "ghost")
{
    return [&sshd, unknown](const SSHInfoRequest& request, auto* stream)
    {
        SSHInfoReply reply;
        for (const auto& name : request.instance_name())
            if (name != unknown)
                (*reply.mutable_ssh_info())[name] = ssh_info_for(sshd);
        stream->Write(reply);
        return grpc::Status::OK;
    };
}
} // namespace kestrovia::test
