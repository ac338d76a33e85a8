// The kestrovia program against a fake daemon whose ssh_info hands out a real OpenSSH server on
// 127.0.0.1 as instance "t1", with a folder of the host's and one of the instance's (on this
// machine too) to copy between, and the texts that name paths on either side in a transfer.
#pragma once

#include "e2e/client_process.h"
#include "support/sshd_server.h"
#include "support/sshd_ssh_info.h"

#include <QString>

#include <filesystem>
#include <string>
#include <utility>

namespace kestrovia::test
{
class InstanceFoldersTest : public ClientProcessTest
{
protected:
    explicit InstanceFoldersTest(SshdServer::Options options = {}) : sshd{std::move(options)}
    {
        service.on_ssh_info = answer_with(sshd);
        std::filesystem::create_directories(local);
        std::filesystem::create_directories(remote);
    }

    SshdServer sshd;
    const std::filesystem::path local = dir / "local";
    const std::filesystem::path remote = sshd.directory() / "remote";
};

// A path inside an instance, as a transfer names it.
inline QString in(const std::string& instance, const std::filesystem::path& path)
{
    return QString::fromStdString(instance + ":" + path.string());
}

inline QString host(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}
} // namespace kestrovia::test
