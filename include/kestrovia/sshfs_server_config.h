// Everything that one sftp_mountd process is told: where the instance is, who to log in as, what
// to share, and how identifiers map between host and instance.
#pragma once

#include <kestrovia/id_mappings.h>

#include <QString>

namespace kestrovia
{
struct SSHFSServerConfig
{
    QString host;
    int port{0};
    QString username;
    QString instance;
    QString private_key;
    QString source_path;
    QString target_path;
    id_mappings gid_mappings;
    id_mappings uid_mappings;
};
} // namespace kestrovia
