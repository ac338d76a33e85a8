// What the SFTP tests share: a real sshd whose "remote" files are on this machine too, so a test
// builds and inspects both sides directly, and a client connected to it.
#pragma once

#include "support/capturing_logger.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

#include <kestrovia/ssh/sftp_client.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>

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

inline unsigned mode_of(const fs::path& path)
{
    struct stat st
    {
    };
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Everything below a root: relative path to "d <mode>", "f <mode> <content>" or "l <target>".
inline std::map<std::string, std::string> describe_tree(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator{root})
    {
        const auto relative = entry.path().lexically_relative(root).string();
        const auto mode = std::to_string(mode_of(entry.path()));
        if (entry.is_symlink())
            tree[relative] = "l " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            tree[relative] = "d " + mode;
        else
            tree[relative] = "f " + mode + " " + read_file(entry.path());
    }
    return tree;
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
