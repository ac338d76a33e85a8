#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/ssh/plain_ssh_session.h>
#include <kestrovia/ssh/sftp_client.h>
#include <kestrovia/ssh/sftp_dir_iterator.h>
#include <kestrovia/ssh/sftp_error.h>
#include <kestrovia/ssh/sftp_utils.h>
#include <kestrovia/ssh/ssh_client_key_provider.h>
#include <kestrovia/ssh/throw_on_error.h>
#include <kestrovia/utils/file_ops.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
constexpr auto category = "sftp";
constexpr mode_t remote_directory_mode = 0777;
// Used only if libssh cannot give a limits record; every SFTP server accepts this length.
constexpr size_t fallback_chunk = 32768;

struct CFree
{
    void operator()(char* p) const noexcept { std::free(p); }
};

std::unique_ptr<SSHSession> connect(const std::string& host, int port, const std::string& username,
                                    const std::string& priv_key_blob,
                                    const std::optional<fs::path>& known_host_key_file)
{
    SSHClientKeyProvider key_provider{priv_key_blob};
    return std::make_unique<PlainSSHSession>(host, port, username, key_provider,
                                             known_host_key_file);
}

fs::path trimmed(const fs::path& path)
{
    auto text = path.string();
    while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.pop_back();
    return text;
}

mode_t permission_bits(const fs::file_status& status)
{
    return static_cast<mode_t>(status.permissions()) & 07777;
}

std::string errno_text()
{
    return std::strerror(errno);
}

// Whether `path` lies in `root`, element by element.
bool lies_within(const fs::path& root, const fs::path& path)
{
    auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return root_end == root.end();
}
} // namespace

SFTPClient::SFTPClient(const std::string& host, int port, const std::string& username,
                       const std::string& priv_key_blob,
                       const std::optional<fs::path>& known_host_key_file)
    : SFTPClient{connect(host, port, username, priv_key_blob, known_host_key_file)}
{
}

SFTPClient::SFTPClient(std::unique_ptr<SSHSession> session) : ssh_session{std::move(session)}
{
    auto* handle = ssh_session->native_handle();
    sftp = kv_sftp_new(handle);
    if (!sftp)
        throw std::runtime_error{
            fmt::format("[sftp] could not create new sftp session: {}", SSH::error_text(handle))};
    SSH::throw_on_error(handle, "[sftp] init failed", &Libssh::sftp_init, sftp.get());
}

SFTPClient::~SFTPClient() = default;

bool SFTPClient::is_remote_directory(const fs::path& path)
{
    const auto attributes = kv_sftp_stat(sftp.get(), path.string().c_str());
    return attributes && attributes->type == SSH_FILEXFER_TYPE_DIRECTORY;
}

bool SFTPClient::upload(const fs::path& local_source, const fs::path& remote_target,
                        TransferFlags flags)
try
{
    const auto source = trimmed(local_source);
    std::error_code err;
    const bool is_dir = FileOps::instance().is_directory(local_source, err);
    if (err)
        throw SFTPError{"cannot access {}: {}", local_source.string(), err.message()};

    auto& utils = SFTPUtils::instance();
    if (is_dir)
    {
        if (!(flags & TransferFlags::recursive))
            throw SFTPError{"omitting local directory {}: recursive mode not specified",
                            local_source.string()};
        const auto target = utils.resolve_remote_dir_target(sftp.get(), source, remote_target,
                                                            flags & TransferFlags::make_parent);
        return upload_directory(source, target);
    }

    const auto target = utils.resolve_remote_file_target(sftp.get(), source, remote_target,
                                                         flags & TransferFlags::make_parent);
    upload_file(source, target);
    return true;
}
catch (const SFTPError& e)
{
    logging::log_error(category, "{}", e.what());
    return false;
}

bool SFTPClient::download(const fs::path& remote_source, const fs::path& local_target,
                          TransferFlags flags)
try
{
    const auto source = trimmed(remote_source);
    auto& utils = SFTPUtils::instance();
    if (is_remote_directory(remote_source))
    {
        if (!(flags & TransferFlags::recursive))
            throw SFTPError{"omitting remote directory {}: recursive mode not specified",
                            remote_source.string()};
        const auto target = utils.resolve_local_dir_target(source, local_target,
                                                           flags & TransferFlags::make_parent);
        return download_directory(source, target);
    }

    const auto target =
        utils.resolve_local_file_target(source, local_target, flags & TransferFlags::make_parent);
    download_file(source, target);
    return true;
}
catch (const SFTPError& e)
{
    logging::log_error(category, "{}", e.what());
    return false;
}

void SFTPClient::upload_stream(std::istream& input, const fs::path& remote_target, bool make_parent,
                               mode_t mode)
{
    const auto target = SFTPUtils::instance().resolve_remote_file_target(
        sftp.get(), stream_file_name, remote_target, make_parent);
    send_stream(input, target, mode);
}

void SFTPClient::download_stream(const fs::path& remote_source, std::ostream& output)
{
    receive_stream(remote_source, output);
}

namespace
{
SFTPFileUPtr open_remote_file(sftp_session sftp, const fs::path& remote, int access, mode_t mode)
{
    auto file = kv_sftp_open(sftp, remote.string().c_str(), access, static_cast<int>(mode));
    if (!file)
        throw SFTPError{"cannot open remote file {}: {}", remote.string(),
                        sftp_session_error(sftp)};
    return file;
}

// One request's worth of data, as the server's limits allow.
size_t chunk_size(sftp_session sftp, uint64_t sftp_limits_struct::*length)
{
    const auto limits = kv_sftp_limits(sftp);
    return limits ? static_cast<size_t>((*limits).*length) : fallback_chunk;
}
} // namespace

void SFTPClient::send_stream(std::istream& input, const fs::path& remote, mode_t mode)
{
    auto file = open_remote_file(sftp.get(), remote, O_WRONLY | O_CREAT | O_TRUNC, mode);
    const auto chunk = chunk_size(sftp.get(), &sftp_limits_struct::max_write_length);
    std::vector<char> buffer(chunk);

    auto& lib = Libssh::instance();
    while (true)
    {
        input.read(buffer.data(), static_cast<std::streamsize>(chunk));
        const auto count = input.gcount();
        if (count == 0)
            break;
        if (lib.sftp_write(file.get(), buffer.data(), static_cast<size_t>(count)) < 0)
            throw SFTPError{"cannot write to remote file {}: {}", remote.string(),
                            sftp_session_error(sftp.get())};
    }
}

void SFTPClient::receive_stream(const fs::path& remote, std::ostream& output)
{
    receive_stream(open_remote_file(sftp.get(), remote, O_RDONLY, 0), remote, output);
}

void SFTPClient::receive_stream(SFTPFileUPtr file, const fs::path& remote, std::ostream& output)
{
    const auto chunk = chunk_size(sftp.get(), &sftp_limits_struct::max_read_length);
    std::vector<char> buffer(chunk);

    auto& lib = Libssh::instance();
    while (true)
    {
        const auto count = lib.sftp_read(file.get(), buffer.data(), chunk);
        if (count == 0)
            break;
        if (count < 0)
            throw SFTPError{"cannot read from remote file {}: {}", remote.string(),
                            sftp_session_error(sftp.get())};
        output.write(buffer.data(), count);
    }
}

void SFTPClient::upload_file(const fs::path& local, const fs::path& remote)
{
    const auto& file_ops = FileOps::instance();
    auto input = file_ops.open_read(local, std::ios::in | std::ios::binary);
    if (input->fail())
        throw SFTPError{"cannot open local file {}: {}", local.string(), errno_text()};

    send_stream(*input, remote, 0664);

    // A file whose status cannot be read keeps the mode it was created with remotely: no
    // permission is sent that the system did not report.
    std::error_code err;
    const auto status = file_ops.status(local, err);
    if (!err && Libssh::instance().sftp_chmod(sftp.get(), remote.string().c_str(),
                                              permission_bits(status)) != 0)
        throw SFTPError{"cannot set permissions for remote file {}: {}", remote.string(),
                        sftp_session_error(sftp.get())};

    if (input->fail() && !input->eof())
        throw SFTPError{"cannot read from local file {}: {}", local.string(), errno_text()};
}

void SFTPClient::download_file(const fs::path& remote, const fs::path& local)
{
    const auto& file_ops = FileOps::instance();
    std::error_code err;
    const bool existed = file_ops.exists(local, err);
    if (err)
        throw SFTPError{"Cannot determine if local file {} exists: {}", local.string(),
                        err.message()};

    // The remote file is opened before the local one is truncated: a source that cannot be
    // read leaves what the host holds as it was.
    auto file = open_remote_file(sftp.get(), remote, O_RDONLY, 0);
    auto output = file_ops.open_write(local, std::ios::out | std::ios::binary);
    if (output->fail())
        throw SFTPError{"cannot open local file {}: {}", local.string(), errno_text()};

    receive_stream(std::move(file), remote, *output);

    if (!existed)
    {
        const auto attributes = kv_sftp_stat(sftp.get(), remote.string().c_str());
        if (!attributes)
            throw SFTPError{"cannot read the permissions of remote file {}: {}", remote.string(),
                            sftp_session_error(sftp.get())};
        if (!platform::Platform::instance().set_permissions(
                local, fs::perms(attributes->permissions), false))
            throw SFTPError{"cannot set permissions for local file {}", local.string()};
    }

    // Data still in the stream's buffer is written here; a failure to do so is a failed copy.
    output->flush();
    if (output->fail())
        throw SFTPError{"cannot write to local file {}: {}", local.string(), errno_text()};
}

bool SFTPClient::upload_directory(const fs::path& source, const fs::path& target)
{
    const auto& file_ops = FileOps::instance();
    auto& lib = Libssh::instance();

    std::error_code err;
    auto entries = file_ops.recursive_dir_iterator(source, err);
    if (err)
        throw SFTPError{"cannot open local directory {}: {}", source.string(), err.message()};

    std::error_code ignored;
    std::vector<std::pair<fs::path, mode_t>> directory_modes{
        {target, permission_bits(file_ops.status(source, ignored))}};
    bool success = true;

    const auto source_text = source.string();
    const auto target_text = target.string();
    while (entries->hasNext())
    {
        try
        {
            const auto& entry = entries->next();
            auto remote_text = entry.path().string();
            remote_text.replace(0, source_text.size(), target_text);
            const fs::path remote{remote_text};

            const auto status = entry.symlink_status();
            switch (status.type())
            {
            case fs::file_type::regular:
                upload_file(entry.path(), remote);
                break;
            case fs::file_type::directory:
                // Servers of protocol version 3 answer a plain failure for a directory that
                // exists already, so the existing directory is recognised by asking for it.
                if (lib.sftp_mkdir(sftp.get(), remote_text.c_str(), remote_directory_mode) != 0 &&
                    lib.sftp_get_error(sftp.get()) != SSH_FX_FILE_ALREADY_EXISTS &&
                    !is_remote_directory(remote))
                    throw SFTPError{"cannot create remote directory {:?}: {}", remote_text,
                                    sftp_session_error(sftp.get())};
                directory_modes.emplace_back(remote, permission_bits(status));
                break;
            case fs::file_type::symlink:
            {
                const auto link_target = file_ops.read_symlink(entry.path(), err);
                if (err)
                    throw SFTPError{"cannot read local link {}: {}", entry.path().string(),
                                    err.message()};
                const auto existing = kv_sftp_lstat(sftp.get(), remote_text.c_str());
                if (existing && existing->type == SSH_FILEXFER_TYPE_DIRECTORY)
                    throw SFTPError{"cannot overwrite remote directory {:?} with non-directory",
                                    remote_text};
                const bool removed = lib.sftp_unlink(sftp.get(), remote_text.c_str()) == 0 ||
                                     lib.sftp_get_error(sftp.get()) == SSH_FX_NO_SUCH_FILE;
                if (!removed || lib.sftp_symlink(sftp.get(), link_target.string().c_str(),
                                                 remote_text.c_str()) != 0)
                    throw SFTPError{"cannot create remote symlink {:?}: {}", remote_text,
                                    sftp_session_error(sftp.get())};
                break;
            }
            default:
                throw SFTPError{"cannot copy {}: not a regular file", entry.path().string()};
            }
        }
        catch (const SFTPError& e)
        {
            logging::log_error(category, "{}", e.what());
            success = false;
        }
    }

    // Deepest first, so that a directory made read-only does not stop its contents' changes.
    for (auto it = directory_modes.rbegin(); it != directory_modes.rend(); ++it)
    {
        if (lib.sftp_chmod(sftp.get(), it->first.string().c_str(), it->second) != 0)
        {
            logging::log_error(category, "cannot set permissions for remote directory {}: {}",
                               it->first.string(), sftp_session_error(sftp.get()));
            success = false;
        }
    }
    return success;
}

bool SFTPClient::download_directory(const fs::path& source, const fs::path& target)
{
    const auto& file_ops = FileOps::instance();
    auto& lib = Libssh::instance();

    auto entries = SFTPUtils::instance().make_dir_iterator(sftp.get(), source);
    const auto root = file_ops.resolve_weakly(target);
    std::vector<std::pair<fs::path, mode_t>> directory_modes;
    bool success = true;

    while (entries->has_next())
    {
        try
        {
            const auto entry = entries->next();
            if (!entry)
                break;
            const std::string name = entry->name;
            const auto local = target / fs::path{name}.lexically_relative(source);
            // A link entry replaces whatever sits at its own place, so only its parent is
            // resolved; files and directories are written through what is there, so the whole
            // path is, and must stay inside the target.
            const auto destination =
                entry->type == SSH_FILEXFER_TYPE_SYMLINK
                    ? file_ops.resolve_weakly(local.parent_path()) / local.filename()
                    : file_ops.resolve_weakly(local);
            if (!lies_within(root, destination))
                throw SFTPError{"remote entry {:?} would be written outside {}", name,
                                target.string()};

            std::error_code err;
            switch (entry->type)
            {
            case SSH_FILEXFER_TYPE_REGULAR:
                download_file(name, destination);
                break;
            case SSH_FILEXFER_TYPE_DIRECTORY:
            {
                std::error_code ignored;
                const bool existed = file_ops.exists(destination, ignored);
                file_ops.create_directory(destination, err);
                if (err)
                    throw SFTPError{"cannot create local directory {}: {}", destination.string(),
                                    err.message()};
                if (!existed)
                    directory_modes.emplace_back(destination, entry->permissions);
                break;
            }
            case SSH_FILEXFER_TYPE_SYMLINK:
            {
                std::unique_ptr<char, CFree> link_target{
                    lib.sftp_readlink(sftp.get(), name.c_str())};
                if (!link_target)
                    throw SFTPError{"cannot read remote link \"{}\": {}", name,
                                    sftp_session_error(sftp.get())};
                // A link that stands there is replaced like a file; only a real directory stays.
                std::error_code ignored;
                if (file_ops.symlink_status(destination, ignored).type() ==
                    fs::file_type::directory)
                    throw SFTPError{"cannot overwrite local directory {} with non-directory",
                                    destination.string()};
                file_ops.remove(destination, err);
                if (!err)
                    file_ops.create_symlink(link_target.get(), destination, err);
                if (err)
                    throw SFTPError{"cannot create local symlink {}: {}", destination.string(),
                                    err.message()};
                break;
            }
            default:
                throw SFTPError{"cannot copy \"{}\": not a regular file", name};
            }
        }
        catch (const SFTPError& e)
        {
            logging::log_error(category, "{}", e.what());
            success = false;
        }
    }

    for (auto it = directory_modes.rbegin(); it != directory_modes.rend(); ++it)
    {
        if (!platform::Platform::instance().set_permissions(it->first, fs::perms(it->second),
                                                            false))
        {
            logging::log_error(category, "cannot set permissions for local directory {}",
                               it->first.string());
            success = false;
        }
    }
    return success;
}
} // namespace kestrovia
