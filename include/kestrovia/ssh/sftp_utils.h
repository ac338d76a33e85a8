// Where a transfer writes: the four target resolutions (a file or a directory, uploaded or
// downloaded), remote directory chains, and the factories of SFTP clients and directory walks.
// A singleton, so that all of it can be replaced at once.
#pragma once

#include <kestrovia/ssh/libssh.h>
#include <kestrovia/utils/singleton.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kestrovia
{
class SFTPClient;
class SFTPDirIterator;

class SFTPUtils : public Singleton<SFTPUtils>
{
public:
    explicit SFTPUtils(const Singleton<SFTPUtils>::Pass& pass) noexcept : Singleton<SFTPUtils>{pass}
    {
    }
    ~SFTPUtils() override = default;

    virtual std::filesystem::path resolve_local_file_target(const std::filesystem::path& source,
                                                            const std::filesystem::path& target,
                                                            bool make_parent);
    virtual std::filesystem::path resolve_remote_file_target(sftp_session sftp,
                                                             const std::filesystem::path& source,
                                                             const std::filesystem::path& target,
                                                             bool make_parent);
    virtual std::filesystem::path resolve_local_dir_target(const std::filesystem::path& source,
                                                           const std::filesystem::path& target,
                                                           bool make_parent);
    virtual std::filesystem::path resolve_remote_dir_target(sftp_session sftp,
                                                            const std::filesystem::path& source,
                                                            const std::filesystem::path& target,
                                                            bool make_parent);
    virtual void create_remote_directories(sftp_session sftp, const std::filesystem::path& path);
    virtual std::unique_ptr<SFTPDirIterator> make_dir_iterator(sftp_session sftp,
                                                               const std::filesystem::path& path);
    // With a host-key file, the session pins the instance's host key (see SFTPClient).
    virtual std::unique_ptr<SFTPClient>
    make_client(const std::string& host, int port, const std::string& username,
                const std::string& priv_key_blob,
                const std::optional<std::filesystem::path>& known_host_key_file = {});
};
} // namespace kestrovia
