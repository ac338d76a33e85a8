#include <kestrovia/ssh/sftp_client.h>
#include <kestrovia/ssh/sftp_dir_iterator.h>
#include <kestrovia/ssh/sftp_error.h>
#include <kestrovia/ssh/sftp_utils.h>
#include <kestrovia/ssh/sftp_wrappers.h>
#include <kestrovia/utils/file_ops.h>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
constexpr mode_t remote_directory_mode = 0777;

bool is_remote_dir(const SFTPAttributesUPtr& attributes)
{
    return attributes && attributes->type == SSH_FILEXFER_TYPE_DIRECTORY;
}

fs::path remote_child(const fs::path& target, const fs::path& source)
{
    return target.string() + "/" + source.filename().string();
}

fs::path parent_or_dot(const fs::path& path)
{
    auto parent = path.parent_path();
    return parent.empty() ? fs::path{"."} : parent;
}

// Whether a local path exists; a failing query is "cannot access".
bool local_exists(const fs::path& path)
{
    std::error_code err;
    const bool exists = FileOps::instance().exists(path, err);
    if (err)
        throw SFTPError{"cannot access {}: {}", path.string(), err.message()};
    return exists;
}
} // namespace

fs::path SFTPUtils::resolve_local_file_target(const fs::path& source, const fs::path& target,
                                              bool make_parent)
{
    const auto& file_ops = FileOps::instance();
    std::error_code err;
    if (local_exists(target))
    {
        if (!file_ops.is_directory(target, err) || err)
            return target;
        const auto child = target / source.filename();
        if (file_ops.is_directory(child, err))
            throw SFTPError{"cannot overwrite local directory {} with non-directory",
                            child.string()};
        if (err && err != std::errc::no_such_file_or_directory)
            throw SFTPError{"cannot access {}: {}", child.string(), err.message()};
        return child;
    }

    // A target that ends with a separator names a folder, which the file goes into under its
    // own name as into any folder; the folder is what make_parent makes.
    if (!target.has_filename())
    {
        if (make_parent && !file_ops.create_directories(target, err) && err)
            throw SFTPError{"cannot create local directory {}: {}", target.string(), err.message()};
        const bool is_folder = file_ops.is_directory(target, err);
        if (err && err != std::errc::no_such_file_or_directory)
            throw SFTPError{"cannot access {}: {}", target.string(), err.message()};
        if (!is_folder)
            throw SFTPError{"local target does not exist"};
        return target.parent_path() / source.filename();
    }

    const auto parent = parent_or_dot(target);
    if (make_parent && !file_ops.create_directories(parent, err) && err)
        throw SFTPError{"cannot create local directory {}: {}", parent.string(), err.message()};
    if (!local_exists(parent))
        throw SFTPError{"local target does not exist"};
    return target;
}

fs::path SFTPUtils::resolve_remote_file_target(sftp_session sftp, const fs::path& source,
                                               const fs::path& target, bool make_parent)
{
    const auto resolved = target.empty() ? source.filename() : target;
    if (auto attributes = kv_sftp_stat(sftp, resolved.string().c_str()))
    {
        if (attributes->type != SSH_FILEXFER_TYPE_DIRECTORY)
            return resolved;
        const auto child = remote_child(resolved, source);
        if (is_remote_dir(kv_sftp_stat(sftp, child.string().c_str())))
            throw SFTPError{"cannot overwrite remote directory {:?} with non-directory",
                            child.string()};
        return child;
    }

    // As for a local target, one that ends with a separator names the folder to write into.
    if (!resolved.has_filename())
    {
        if (make_parent)
            create_remote_directories(sftp, resolved);
        if (!is_remote_dir(kv_sftp_stat(sftp, resolved.string().c_str())))
            throw SFTPError{"remote target does not exist"};
        return remote_child(resolved.parent_path(), source);
    }

    const auto parent = parent_or_dot(resolved);
    if (make_parent)
        create_remote_directories(sftp, parent);
    if (!kv_sftp_stat(sftp, parent.string().c_str()))
        throw SFTPError{"remote target does not exist"};
    return resolved;
}

fs::path SFTPUtils::resolve_local_dir_target(const fs::path& source, const fs::path& target,
                                             bool make_parent)
{
    const auto& file_ops = FileOps::instance();
    std::error_code err;
    if (!local_exists(target))
    {
        if (make_parent)
            file_ops.create_directories(target, err);
        else
            file_ops.create_directory(target, err);
        if (err)
            throw SFTPError{"cannot create local directory {}: {}", target.string(), err.message()};
        return target;
    }

    const bool target_is_dir = file_ops.is_directory(target, err);
    if (err)
        throw SFTPError{"cannot access {}: {}", target.string(), err.message()};
    if (!target_is_dir)
        throw SFTPError{"cannot overwrite local non-directory {} with directory", target.string()};

    const auto child = target / source.filename();
    if (local_exists(child))
    {
        const bool child_is_dir = file_ops.is_directory(child, err);
        if (err)
            throw SFTPError{"cannot access {}: {}", child.string(), err.message()};
        if (!child_is_dir)
            throw SFTPError{"cannot overwrite local non-directory {} with directory",
                            child.string()};
    }
    file_ops.create_directory(child, err);
    if (err)
        throw SFTPError{"cannot create local directory {}: {}", child.string(), err.message()};
    return child;
}

fs::path SFTPUtils::resolve_remote_dir_target(sftp_session sftp, const fs::path& source,
                                              const fs::path& target, bool make_parent)
{
    auto& lib = Libssh::instance();
    const auto attributes = kv_sftp_stat(sftp, target.string().c_str());
    if (attributes && attributes->type != SSH_FILEXFER_TYPE_DIRECTORY)
        throw SFTPError{"cannot overwrite remote non-directory {} with directory", target.string()};

    if (attributes)
    {
        const auto child = remote_child(target, source);
        const auto child_attributes = kv_sftp_stat(sftp, child.string().c_str());
        if (child_attributes && child_attributes->type != SSH_FILEXFER_TYPE_DIRECTORY)
            throw SFTPError{"cannot overwrite remote non-directory {:?} with directory",
                            child.string()};
        if (child_attributes)
            return child;
        if (lib.sftp_mkdir(sftp, child.string().c_str(), remote_directory_mode) != 0)
            throw SFTPError{"cannot create remote directory {:?}: {}", child.string(),
                            sftp_session_error(sftp)};
        return child;
    }

    if (make_parent)
    {
        create_remote_directories(sftp, target);
        return target;
    }
    if (lib.sftp_mkdir(sftp, target.string().c_str(), remote_directory_mode) != 0)
        throw SFTPError{"cannot create remote directory {}: {}", target.string(),
                        sftp_session_error(sftp)};
    return target;
}

void SFTPUtils::create_remote_directories(sftp_session sftp, const fs::path& path)
{
    auto& lib = Libssh::instance();
    std::string prefix;
    bool first = true;
    for (const auto& element : path)
    {
        if (element.empty())
            continue;
        // "/a/b" gives "/", "//a", "//a/b": the doubled slash is one for a POSIX server.
        prefix = first ? element.string() : prefix + "/" + element.string();
        first = false;

        if (const auto attributes = kv_sftp_lstat(sftp, prefix.c_str()))
        {
            if (attributes->type != SSH_FILEXFER_TYPE_DIRECTORY)
                throw SFTPError{"cannot overwrite remote non-directory {:?} with directory",
                                prefix};
            continue;
        }
        if (lib.sftp_mkdir(sftp, prefix.c_str(), remote_directory_mode) != 0)
            throw SFTPError{"cannot create remote directory {:?}: {}", prefix,
                            sftp_session_error(sftp)};
    }
}

std::unique_ptr<SFTPDirIterator> SFTPUtils::make_dir_iterator(sftp_session sftp,
                                                              const fs::path& path)
{
    return std::make_unique<SFTPDirIterator>(sftp, path);
}

std::unique_ptr<SFTPClient>
SFTPUtils::make_client(const std::string& host, int port, const std::string& username,
                       const std::string& priv_key_blob,
                       const std::optional<fs::path>& known_host_key_file)
{
    return std::make_unique<SFTPClient>(host, port, username, priv_key_blob, known_host_key_file);
}
} // namespace kestrovia
