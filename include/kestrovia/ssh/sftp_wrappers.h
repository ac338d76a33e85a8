// The SFTP calls that hand back an object to release later, each returning it in an owning
// pointer whose deleter releases it through Libssh. A null result becomes an empty pointer; none
// of these throws or logs.
#pragma once

#include <kestrovia/ssh/libssh_handles.h>

#include <memory>

namespace kestrovia
{
using SFTPSessionUPtr = std::unique_ptr<sftp_session_struct, LibsshDeleter<&Libssh::sftp_free>>;
using SFTPFileUPtr = std::unique_ptr<sftp_file_struct, LibsshDeleter<&Libssh::sftp_close>>;
using SFTPDirUPtr = std::unique_ptr<sftp_dir_struct, LibsshDeleter<&Libssh::sftp_closedir>>;
using SFTPAttributesUPtr =
    std::unique_ptr<sftp_attributes_struct, LibsshDeleter<&Libssh::sftp_attributes_free>>;
using SFTPLimitsUPtr =
    std::unique_ptr<sftp_limits_struct, LibsshDeleter<&Libssh::sftp_limits_free>>;

inline SFTPSessionUPtr kv_sftp_new(ssh_session session)
{
    return SFTPSessionUPtr{Libssh::instance().sftp_new(session)};
}

inline SFTPFileUPtr kv_sftp_open(sftp_session sftp, const char* path, int access, int mode)
{
    return SFTPFileUPtr{Libssh::instance().sftp_open(sftp, path, access, mode)};
}

inline SFTPDirUPtr kv_sftp_opendir(sftp_session sftp, const char* path)
{
    return SFTPDirUPtr{Libssh::instance().sftp_opendir(sftp, path)};
}

inline SFTPAttributesUPtr kv_sftp_readdir(sftp_session sftp, sftp_dir dir)
{
    return SFTPAttributesUPtr{Libssh::instance().sftp_readdir(sftp, dir)};
}

inline SFTPAttributesUPtr kv_sftp_stat(sftp_session sftp, const char* path)
{
    return SFTPAttributesUPtr{Libssh::instance().sftp_stat(sftp, path)};
}

inline SFTPAttributesUPtr kv_sftp_fstat(sftp_file file)
{
    return SFTPAttributesUPtr{Libssh::instance().sftp_fstat(file)};
}

inline SFTPAttributesUPtr kv_sftp_lstat(sftp_session sftp, const char* path)
{
    return SFTPAttributesUPtr{Libssh::instance().sftp_lstat(sftp, path)};
}

inline SFTPLimitsUPtr kv_sftp_limits(sftp_session sftp)
{
    return SFTPLimitsUPtr{Libssh::instance().sftp_limits(sftp)};
}

// The error text of the SSH connection under an SFTP session.
inline std::string sftp_session_error(sftp_session sftp)
{
    const char* text = sftp ? Libssh::instance().ssh_get_error(sftp->session) : nullptr;
    return text ? text : "";
}
} // namespace kestrovia
