// The per-mount SFTP server, sftp_mountd, started from the daemon's own directory. Its command
// line is the whole contract between the two programs; the private key travels only in "KEY".
#pragma once

#include <kestrovia/process/process_spec.h>
#include <kestrovia/sshfs_server_config.h>

namespace kestrovia
{
class SSHFSServerProcessSpec : public ProcessSpec
{
public:
    explicit SSHFSServerProcessSpec(const SSHFSServerConfig& config);

    QString program() const override;
    // host, port, user, source, target, uid map, gid map, the daemon's current log level.
    QStringList arguments() const override;
    // A minimal environment with "KEY" set to the private key: nothing else of the daemon's.
    QProcessEnvironment environment() const override;
    logging::Level error_log_level() const override;
    QString apparmor_profile() const override;
    // "<instance>.<first 8 hex digits of the SHA-256 of the source path>"
    QString identifier() const override;

private:
    const SSHFSServerConfig config;
    const QString source_hash;
};
} // namespace kestrovia
