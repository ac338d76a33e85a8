// The host's shares of folders for native mounts. Here they are served by a share server of the
// daemon's own (smbd with a configuration, state and sockets below the daemon's data, listening
// only on the address the instances reach); no system-wide server is used or touched. The server
// runs detached, so that shares outlive a restart of the daemon as the host's shares would, and
// it is started with the first share and ended with the last.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace kestrovia
{
struct SmbServerConfig
{
    // Configuration, state, sockets and logs of the server; made owner-only.
    std::filesystem::path root;
    std::string listen_address{"127.0.0.1"};
    int port{445};
    // The name under which the instances reach the server; empty for the host's own name.
    std::string host_name;
};

struct SmbManager
{
    explicit SmbManager(SmbServerConfig config);
    virtual ~SmbManager();
    SmbManager(const SmbManager&) = delete;
    SmbManager& operator=(const SmbManager&) = delete;

    virtual bool share_exists(const std::string& name) const;
    // Shares the directory for the account alone, unless a share of that name exists (which is
    // then left as it is). Throws std::runtime_error when the account is unknown, has no full
    // control of the directory, or the share cannot be made.
    virtual void create_share(const std::string& name, const std::string& directory,
                              const std::string& account) const;
    // A removal that fails is only logged.
    virtual void remove_share(const std::string& name) const;

    // What the host's own account database holds elsewhere: the SMB password of the account,
    // which the server checks. Throws std::runtime_error; the password is never logged.
    virtual void set_account_password(const std::string& account,
                                      const std::string& password) const;
    // The host name that instances mount the shares from.
    virtual std::string host_name() const;

    const SmbServerConfig& server_config() const noexcept { return config; }

private:
    void prepare_configuration() const;
    void ensure_server_running() const;
    void reload_server() const;
    void stop_server() const;
    long server_pid() const;
    std::filesystem::path config_file() const;

    const SmbServerConfig config;
    mutable std::mutex mutex;
};

// The manager that the backends share for the whole life of the process, over "smb" below the
// daemon's data directory.
const SmbManager& process_smb_manager();
} // namespace kestrovia
