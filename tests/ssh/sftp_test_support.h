// What the SFTP tests share: a real sshd whose "remote" files are on this machine too, so a test
// builds and inspects both sides directly, and a client connected to it.
#pragma once

#include "support/capturing_logger.h"
#include "support/directory_tree.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

#include <kestrovia/ssh/sftp_client.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kestrovia::test
{
namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

inline void write_file(const fs::path& path, const std::string& content, fs::perms mode = {})
{
    std::ofstream{path, std::ios::binary | std::ios::trunc} << content;
    if (mode != fs::perms{})
        fs::permissions(path, mode);
}

class SFTPTest : public testing::Test
{
protected:
    SFTPTest() { fs::create_directories(remote); }

    std::unique_ptr<SFTPClient> make_client() const
    {
        return std::make_unique<SFTPClient>(sshd.host(), sshd.port(), sshd.user(),
                                            sshd.client_private_key());
    }

    std::vector<std::string> errors() const { return log->messages(logging::Level::error); }

    SshdServer sshd;
    TempDir local;
    const fs::path remote = sshd.directory() / "remote";
    ScopedCapturingLogger log;
};
} // namespace kestrovia::test
