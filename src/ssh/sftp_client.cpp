#include "sftp_tree_upload.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/ssh/plain_ssh_session.h>
#include <kestrovia/ssh/sftp_client.h>
#include <kestrovia/ssh/sftp_dir_iterator.h>
#include <kestrovia/ssh/sftp_error.h>
#include <kestrovia/ssh/sftp_utils.h>
#include <kestrovia/ssh/ssh_client_key_provider.h>
#include <kestrovia/ssh/throw_on_error.h>
#include <kestrovia/ssh/transfer_interruption.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/share_root.h>
#include <kestrovia/utils/unique_fd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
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
} // namespace

fs::path sftp_detail::partial_name(const fs::path& target)
{
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string suffix(8, ' ');
    for (auto& c : suffix)
        c = letters[random() % letters.size()];
    // Short enough that the name stays within a file system's limit.
    const auto name = target.filename().string().substr(0, 200);
    return target.parent_path() / ("." + name + "." + suffix + ".part");
}

bool sftp_detail::is_partial_name_of(const std::string& name, const std::string& target_name)
{
    const auto stem = "." + target_name.substr(0, 200) + ".";
    constexpr std::string_view end = ".part";
    constexpr std::size_t suffix_length = 8;
    if (name.size() != stem.size() + suffix_length + end.size() || !name.starts_with(stem) ||
        !name.ends_with(end))
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()),
                       name.end() - static_cast<std::ptrdiff_t>(end.size()),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

void sftp_detail::remove_partial_copies(sftp_session sftp, const fs::path& folder,
                                        const Listing& listing, const std::string& target_name)
{
    for (const auto& [name, entry] : listing)
        if (entry.type == SSH_FILEXFER_TYPE_REGULAR && is_partial_name_of(name, target_name))
            Libssh::instance().sftp_unlink(sftp, (folder / name).c_str());
}

bool sftp_detail::connection_lost(sftp_session sftp)
{
    auto& lib = Libssh::instance();
    return lib.ssh_is_connected(sftp->session) == 0 || lib.ssh_channel_is_open(sftp->channel) == 0;
}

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
    const auto type = FileOps::instance().status(local_source, err).type();
    if (err)
        throw SFTPError{"cannot access {}: {}", local_source.string(), err.message()};
    const bool is_dir = type == fs::file_type::directory;
    // A device or a pipe has no end to copy up to (standard input is the way to send a stream).
    if (!is_dir && type != fs::file_type::regular)
        throw SFTPError{"cannot copy {}: not a regular file", local_source.string()};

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
    remove_leftover_copies(target);
    return true;
}
catch (const SFTPError& e)
{
    report_failure(e, local_source);
    return false;
}

bool SFTPClient::download(const fs::path& remote_source, const fs::path& local_target,
                          TransferFlags flags)
try
{
    const auto source = trimmed(remote_source);
    auto& utils = SFTPUtils::instance();
    // What the source is, through its links: a device or a pipe is not copied, as it may never
    // end (standard output is the way to take a stream). A source that cannot be looked at is
    // left to the open, which says why.
    const auto attributes = kv_sftp_stat(sftp.get(), remote_source.string().c_str());
    if (attributes && (attributes->flags & SSH_FILEXFER_ATTR_PERMISSIONS) &&
        attributes->type != SSH_FILEXFER_TYPE_REGULAR &&
        attributes->type != SSH_FILEXFER_TYPE_DIRECTORY)
        throw SFTPError{"cannot copy \"{}\": not a regular file", remote_source.string()};
    if (attributes && attributes->type == SSH_FILEXFER_TYPE_DIRECTORY)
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
    download_file(source, target, attributes.get());
    return true;
}
catch (const SFTPError& e)
{
    report_failure(e, remote_source);
    return false;
}

void SFTPClient::report_failure(const SFTPError& failure, const fs::path& source) const
{
    // Once the connection is gone, the failure of whichever request came first says nothing of
    // the file it was for.
    if (sftp_detail::connection_lost(sftp.get()))
        logging::log_error(category, "cannot copy {}: the connection was lost",
                           trimmed(source).string());
    else
        logging::log_error(category, "{}", failure.what());
}

void SFTPClient::remove_leftover_copies(const fs::path& target)
{
    // A copy cut short by a lost connection could not remove its hidden file, whose random name
    // no later copy would meet. The folder is read only as far as a few hundred entries: beyond
    // that the look would cost more than the copy.
    constexpr std::size_t most_entries = 512;
    const auto folder = target.parent_path().empty() ? fs::path{"."} : target.parent_path();
    const auto listings = sftp_detail::list_directories(sftp.get(), {{folder, most_entries}});
    if (const auto listing = listings.find(folder); listing != listings.end())
        sftp_detail::remove_partial_copies(sftp.get(), folder, listing->second,
                                           target.filename().string());
}

void SFTPClient::upload_stream(std::istream& input, const fs::path& remote_target, bool make_parent,
                               mode_t mode)
{
    const auto target = SFTPUtils::instance().resolve_remote_file_target(
        sftp.get(), stream_file_name, remote_target, make_parent);
    send_stream(input, target, mode);
    remove_leftover_copies(target);
}

void SFTPClient::download_stream(const fs::path& remote_source, std::ostream& output)
{
    receive_stream(remote_source, output);
}

namespace
{
// The most data one request carries, whatever the server allows: enough to keep the requests'
// own cost small, little enough that the replies kept for later waits stay small.
constexpr size_t max_chunk = 256 * 1024;
// A transfer keeps this much data in flight (within the request counts below), so that a link
// with a long round trip stays busy while the replies come back.
constexpr size_t bytes_in_flight = 8 * 1024 * 1024;
constexpr size_t min_requests = 4;
constexpr size_t max_requests = 64;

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
    const auto announced = limits ? (*limits).*length : 0;
    return announced == 0 ? fallback_chunk
                          : static_cast<size_t>(std::min<uint64_t>(announced, max_chunk));
}

size_t requests_in_flight(size_t chunk)
{
    return std::clamp(bytes_in_flight / chunk, min_requests, max_requests);
}

// The requests of one file's transfer that are in flight, oldest first. Every reply is read
// before this goes, whatever happened, so that none is left on the channel for libssh's own calls.
class InFlight
{
public:
    enum class Kind
    {
        data,
        mode
    };
    struct Request
    {
        sftp_aio aio;
        uint64_t offset;
        size_t length;
        Kind kind = Kind::data;
    };

    InFlight(sftp_session sftp, std::vector<char>& buffer) : sftp{sftp}, buffer{buffer} {}
    ~InFlight()
    {
        for (auto& request : requests)
            if (reads)
                lib.sftp_aio_wait_read(&request.aio, buffer.data(), buffer.size());
            else
                lib.sftp_aio_wait_write(&request.aio);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    bool empty() const { return requests.empty(); }
    size_t size() const { return requests.size(); }

    // A read of `length` bytes at `offset`, kept last, or first when `first` is set.
    bool begin_read(sftp_file file, uint64_t offset, size_t length, bool first = false)
    {
        reads = true;
        lib.sftp_seek64(file, offset);
        sftp_aio aio = nullptr;
        if (lib.sftp_aio_begin_read(file, length, &aio) < 0)
            return failed(Kind::data);
        const Request request{aio, offset, length};
        if (first)
            requests.push_front(request);
        else
            requests.push_back(request);
        return true;
    }

    bool begin_write(sftp_file file, const char* data, size_t length)
    {
        sftp_aio aio = nullptr;
        if (lib.sftp_aio_begin_write(file, data, length, &aio) < 0)
            return failed(Kind::data);
        requests.push_back({aio, 0, length});
        return true;
    }

    // The file's permission bits, set after the writes before it.
    bool begin_chmod(sftp_file file, mode_t mode)
    {
        sftp_aio aio = nullptr;
        if (lib.sftp_aio_begin_chmod(file, mode, &aio) < 0)
            return failed(Kind::mode);
        if (aio)
            requests.push_back({aio, 0, 0, Kind::mode});
        return true;
    }

    // The oldest read's reply in the buffer: its request and the count read (0 at the end of the
    // file), or nothing when it failed.
    std::optional<std::pair<Request, size_t>> wait_read()
    {
        auto request = requests.front();
        requests.pop_front();
        const auto count = lib.sftp_aio_wait_read(&request.aio, buffer.data(), request.length);
        if (count < 0)
        {
            failed(Kind::data);
            return std::nullopt;
        }
        return std::pair{request, static_cast<size_t>(count)};
    }

    bool wait_write()
    {
        auto request = requests.front();
        requests.pop_front();
        return lib.sftp_aio_wait_write(&request.aio) >= 0 || failed(request.kind);
    }

    // Why the first request that failed did, and what it was for.
    const std::string& error() const { return first_error; }
    Kind failed_kind() const { return first_failed; }

private:
    bool failed(Kind kind)
    {
        if (first_error.empty())
        {
            first_error = lib.sftp_request_error(sftp);
            if (first_error.empty())
                first_error = "request failed";
            first_failed = kind;
        }
        return false;
    }

    Libssh& lib = Libssh::instance();
    sftp_session sftp;
    std::vector<char>& buffer;
    std::deque<Request> requests;
    bool reads = false;
    std::string first_error;
    Kind first_failed = Kind::data;
};

// Whether the remote directory holds no entry; false when it cannot be read.
bool remote_directory_is_empty(sftp_session sftp, const fs::path& path)
{
    const auto dir = kv_sftp_opendir(sftp, path.string().c_str());
    if (!dir)
        return false;
    while (const auto entry = kv_sftp_readdir(sftp, dir.get()))
        if (std::string_view name = entry->name; name != "." && name != "..")
            return false;
    return Libssh::instance().sftp_dir_eof(dir.get()) != 0;
}

// Writes the whole input to the remote file, many requests in flight, and then, with `mode`,
// sets its permission bits; the first failure is thrown once every request sent has been answered.
// `target` names the file in the messages.
void write_remote(sftp_session sftp, sftp_file file, std::istream& input, const fs::path& target,
                  std::optional<mode_t> mode, std::vector<char>& buffer)
{
    const auto chunk = chunk_size(sftp, &sftp_limits_struct::max_write_length);
    const auto window = requests_in_flight(chunk);
    buffer.resize(std::max(buffer.size(), chunk));
    InFlight in_flight{sftp, buffer};
    bool ok = true;
    while (ok && !TransferInterruption::requested())
    {
        input.read(buffer.data(), static_cast<std::streamsize>(chunk));
        const auto count = static_cast<size_t>(input.gcount());
        if (count == 0)
            break;
        ok = in_flight.begin_write(file, buffer.data(), count) &&
             (in_flight.size() < window || in_flight.wait_write());
    }
    // An input that ended with the interruption (a pipe whose writer was stopped too) is not
    // taken for complete.
    if (TransferInterruption::requested())
        throw SFTPError{"cannot write to remote file {}: interrupted", target.string()};
    if (ok && mode)
        ok = in_flight.begin_chmod(file, *mode);
    while (!in_flight.empty())
        ok = in_flight.wait_write() && ok;
    if (ok)
        return;
    if (in_flight.failed_kind() == InFlight::Kind::mode)
        throw SFTPError{"cannot set permissions for remote file {}: {}", target.string(),
                        in_flight.error()};
    throw SFTPError{"cannot write to remote file {}: {}", target.string(), in_flight.error()};
}

// Reads the remote file to its end, many requests in flight, and hands the data to `sink` in
// order. With the file's size known, no more is asked for than it holds (and one request past it,
// to see the end); without it the requests grow from two, so that a small file costs few.
void read_remote(sftp_session sftp, sftp_file file, const fs::path& remote,
                 std::optional<uint64_t> size, std::vector<char>& buffer,
                 const std::function<void(const char*, size_t)>& sink)
{
    const auto chunk = chunk_size(sftp, &sftp_limits_struct::max_read_length);
    const auto window = requests_in_flight(chunk);
    buffer.resize(std::max(buffer.size(), chunk));
    InFlight in_flight{sftp, buffer};
    const auto fail = [&] {
        return SFTPError{"cannot read from remote file {}: {}", remote.string(), in_flight.error()};
    };

    size_t limit = size ? window : 2;
    uint64_t next = 0;
    while (true)
    {
        if (TransferInterruption::requested())
            throw SFTPError{"cannot read from remote file {}: interrupted", remote.string()};
        while (in_flight.size() < limit && (in_flight.empty() || !size || next <= *size))
        {
            if (!in_flight.begin_read(file, next, chunk))
                throw fail();
            next += chunk;
        }
        const auto reply = in_flight.wait_read();
        if (!reply)
            throw fail();
        const auto& [request, count] = *reply;
        // The file ends here; what the later requests bring (had it grown since) is not taken.
        if (count == 0)
            return;
        sink(buffer.data(), count);
        if (count == request.length)
        {
            limit = std::min(window, limit * 2);
            continue;
        }
        // A short read that reaches the file's size is its end; any other, the rest of its range
        // comes before anything that was asked for later.
        if (size && request.offset + count >= *size)
            return;
        if (!in_flight.begin_read(file, request.offset + count, request.length - count, true))
            throw fail();
    }
}

using sftp_detail::partial_name;

// Where an upload writes: a new file under a temporary name beside the target, which replaces the
// target only when complete, so that a copy cut short never stands under the target's name. A
// target that is a link or a special file, or one whose folder takes no new file, is written in
// place.
struct RemoteDestination
{
    SFTPFileUPtr file;
    fs::path written;
    bool temporary = false;
    std::optional<mode_t> replaced_mode; // the mode of the regular file that the copy replaces
    std::optional<mode_t> created_mode;  // the copy's mode as created, when it was asked for
};

// The permission bits in a server's attributes, when it gave them.
std::optional<mode_t> permissions_of(const SFTPAttributesUPtr& attributes)
{
    if (!attributes || !(attributes->flags & SSH_FILEXFER_ATTR_PERMISSIONS))
        return std::nullopt;
    return static_cast<mode_t>(attributes->permissions & 07777);
}

// Where an upload writes, from what the server said of the target (`target_seen`: nothing when
// it is absent or was not looked at), the copy opened at `temporary` (nothing when it could not
// be) and what that open made (`made`, when it was looked at). A link or a special file is
// written through, and a copy opened for nothing goes again; without a copy the target is
// written in place.
RemoteDestination choose_destination(sftp_session sftp, const fs::path& target, mode_t mode,
                                     const SFTPAttributesUPtr& target_seen, SFTPFileUPtr copy,
                                     fs::path temporary, const SFTPAttributesUPtr& made)
{
    const auto in_place = [&]
    {
        return RemoteDestination{open_remote_file(sftp, target, O_WRONLY | O_CREAT | O_TRUNC, mode),
                                 target};
    };
    if (target_seen && target_seen->type != SSH_FILEXFER_TYPE_REGULAR)
    {
        if (copy)
        {
            copy.reset();
            Libssh::instance().sftp_unlink(sftp, temporary.c_str());
        }
        return in_place();
    }
    if (!copy)
        return in_place();
    RemoteDestination destination{std::move(copy), std::move(temporary), true};
    if (target_seen)
        destination.replaced_mode = target_seen->permissions & 07777;
    destination.created_mode = permissions_of(made);
    return destination;
}

// The look at the target, the open of the copy and (with `look_at_copy`) the look at what the
// open made, sent together: the server answers them in order, so the three cost one round trip
// instead of three. Nothing when the requests cannot be kept in flight.
std::optional<RemoteDestination> open_temporary_at_once(sftp_session sftp, const fs::path& target,
                                                        fs::path temporary, mode_t mode,
                                                        bool known_absent, bool look_at_copy)
{
    auto& lib = Libssh::instance();
    if (!lib.sftp_aio_paths_supported())
        return std::nullopt;
    sftp_aio target_look = nullptr;
    sftp_aio open_request = nullptr;
    sftp_aio copy_look = nullptr;
    if (!known_absent &&
        lib.sftp_aio_begin_stat(sftp, target.c_str(), false, &target_look) != SSH_OK)
        return std::nullopt;
    const bool opening =
        lib.sftp_aio_begin_open(sftp, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode,
                                &open_request) == SSH_OK;
    // Sent behind the open, the look sees the file it made (or nothing, had the open failed).
    if (opening && look_at_copy)
        lib.sftp_aio_begin_stat(sftp, temporary.c_str(), false, &copy_look);

    const SFTPAttributesUPtr target_seen{target_look ? lib.sftp_aio_wait_attributes(&target_look)
                                                     : nullptr};
    SFTPFileUPtr copy{open_request ? lib.sftp_aio_wait_open(&open_request, temporary.c_str())
                                   : nullptr};
    const SFTPAttributesUPtr made{copy_look ? lib.sftp_aio_wait_attributes(&copy_look) : nullptr};
    if (!opening)
        return std::nullopt;
    return choose_destination(sftp, target, mode, target_seen, std::move(copy),
                              std::move(temporary), made);
}

RemoteDestination open_remote_destination(sftp_session sftp, const fs::path& target, mode_t mode,
                                          bool known_absent, bool look_at_copy = false)
{
    auto temporary = partial_name(target);
    if (auto at_once =
            open_temporary_at_once(sftp, target, temporary, mode, known_absent, look_at_copy))
        return std::move(*at_once);

    // One by one; a link or a special file is not worth the copy's open.
    const SFTPAttributesUPtr target_seen{
        known_absent ? nullptr : kv_sftp_lstat(sftp, target.string().c_str())};
    SFTPFileUPtr copy;
    if (!target_seen || target_seen->type == SSH_FILEXFER_TYPE_REGULAR)
        copy = kv_sftp_open(sftp, temporary.string().c_str(), O_WRONLY | O_CREAT | O_EXCL,
                            static_cast<int>(mode));
    const SFTPAttributesUPtr made{copy && look_at_copy ? kv_sftp_fstat(copy.get()) : nullptr};
    return choose_destination(sftp, target, mode, target_seen, std::move(copy),
                              std::move(temporary), made);
}

// Whether the mode asked for needs a look at what the creation made of it: only when a bit of
// it has not been seen to come through a creation in the target's folder. The server's creation
// keeps a fixed set of the bits asked for in each folder (those its umask, or a default access
// list, lets through); `seen` holds, per folder, the bits seen to come through.
bool creation_unknown(const fs::path& target, std::optional<mode_t> wanted,
                      const std::unordered_map<std::string, mode_t>& seen)
{
    if (!wanted)
        return false;
    const auto through = seen.find(target.parent_path().string());
    return (*wanted & ~(through == seen.end() ? 0 : through->second)) != 0;
}

// The mode that a file created with `wanted` still needs: none where the creation gave it.
std::optional<mode_t> mode_left_to_set(const RemoteDestination& destination, const fs::path& target,
                                       std::optional<mode_t> wanted,
                                       std::unordered_map<std::string, mode_t>& seen)
{
    if (!wanted || !creation_unknown(target, wanted, seen))
        return std::nullopt;
    if (!destination.created_mode)
        return wanted;
    const auto made = *destination.created_mode;
    seen[target.parent_path().string()] |= made & *wanted;
    return made == *wanted ? std::nullopt : wanted;
}

// Removes the temporary file of a copy that did not complete.
class RemoteCleanup
{
public:
    RemoteCleanup(sftp_session sftp, const RemoteDestination& destination)
        : sftp{sftp}, path{destination.temporary ? destination.written.string() : std::string{}}
    {
    }
    ~RemoteCleanup()
    {
        if (!path.empty())
            Libssh::instance().sftp_unlink(sftp, path.c_str());
    }
    RemoteCleanup(const RemoteCleanup&) = delete;
    RemoteCleanup& operator=(const RemoteCleanup&) = delete;
    void dismiss() { path.clear(); }

private:
    sftp_session sftp;
    std::string path;
};

// Closes the written file, whose close may still report a failed write.
void close_remote(sftp_session sftp, SFTPFileUPtr file, const fs::path& remote)
{
    if (Libssh::instance().sftp_close(file.release()) != 0)
        throw SFTPError{"cannot write to remote file {}: {}", remote.string(),
                        sftp_session_error(sftp)};
}

// Puts the complete copy under the target's name.
void commit_remote(sftp_session sftp, RemoteDestination& destination, RemoteCleanup& cleanup,
                   const fs::path& target)
{
    if (!destination.temporary)
        return;
    auto& lib = Libssh::instance();
    const auto from = destination.written.string();
    const auto to = target.string();
    // A server without the replacing rename refuses an existing target; it is removed first.
    // Where renames replace, a failed one says the target must stay.
    if (lib.sftp_rename(sftp, from.c_str(), to.c_str()) != 0 &&
        (!destination.replaced_mode || lib.sftp_rename_replaces(sftp) ||
         lib.sftp_unlink(sftp, to.c_str()) != 0 ||
         lib.sftp_rename(sftp, from.c_str(), to.c_str()) != 0))
        throw SFTPError{"cannot replace remote file {}: {}", to, lib.sftp_request_error(sftp)};
    cleanup.dismiss();
}
} // namespace

void SFTPClient::send_stream(std::istream& input, const fs::path& remote, mode_t mode)
{
    auto destination = open_remote_destination(sftp.get(), remote, mode, false);
    RemoteCleanup cleanup{sftp.get(), destination};
    // A file that is replaced keeps its mode, as one written over in place would.
    write_remote(sftp.get(), destination.file.get(), input, remote,
                 destination.temporary ? destination.replaced_mode : std::nullopt, buffer);
    close_remote(sftp.get(), std::move(destination.file), remote);
    commit_remote(sftp.get(), destination, cleanup, remote);
}

void SFTPClient::receive_stream(const fs::path& remote, std::ostream& output)
{
    const auto file = open_remote_file(sftp.get(), remote, O_RDONLY, 0);
    read_remote(sftp.get(), file.get(), remote, std::nullopt, buffer,
                [&output](const char* data, size_t count)
                { output.write(data, static_cast<std::streamsize>(count)); });
}

void SFTPClient::upload_file(const fs::path& local, const fs::path& remote, bool known_absent)
{
    const auto& file_ops = FileOps::instance();
    auto input = file_ops.open_read(local, std::ios::in | std::ios::binary);
    if (input->fail())
        throw SFTPError{"cannot open local file {}: {}", local.string(), errno_text()};

    // The copy gets the local file's permission bits once its data is written. A file whose
    // status cannot be read keeps the mode it was created with remotely: no permission is sent
    // that the system did not report.
    std::error_code err;
    const auto status = file_ops.status(local, err);
    const auto mode = err ? std::nullopt : std::optional{permission_bits(status)};

    // A new file is created with that mode, so that it is never more open than its source.
    auto destination =
        open_remote_destination(sftp.get(), remote, mode.value_or(0664), known_absent,
                                creation_unknown(remote, mode, creation_bits));
    RemoteCleanup cleanup{sftp.get(), destination};
    const auto change =
        destination.temporary ? mode_left_to_set(destination, remote, mode, creation_bits) : mode;
    write_remote(sftp.get(), destination.file.get(), *input, remote, change, buffer);
    close_remote(sftp.get(), std::move(destination.file), remote);

    // A copy whose source could not be read whole is not kept.
    if (input->fail() && !input->eof())
        throw SFTPError{"cannot read from local file {}: {}", local.string(), errno_text()};
    commit_remote(sftp.get(), destination, cleanup, remote);
}

namespace
{
// The place a downloaded file goes: the folder that holds it, held open, and its name there. A
// single file's folder is opened by the path the user named; a tree's is resolved beneath the
// tree's target.
struct LocalPlace
{
    fs::path shown; // the path that messages name
    int folder{-1}; // -1 when the folder could not be opened
    std::string name;
    // Opens what stands at the place through a link there, as far as the download follows one.
    std::function<std::unique_ptr<NamedFd>(int flags, mode_t mode)> open_through;
};

// What stands at the place itself, never through a link.
fs::file_status place_status(const LocalPlace& place, std::error_code& err)
{
    err.clear();
    if (place.folder < 0)
        return FileOps::instance().symlink_status(place.shown, err);
    struct stat st
    {
    };
    if (::fstatat(place.folder, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    {
        if (errno == ENOENT)
            return fs::file_status{fs::file_type::not_found};
        err.assign(errno, std::generic_category());
        return {};
    }
    const auto type = S_ISREG(st.st_mode)   ? fs::file_type::regular
                      : S_ISDIR(st.st_mode) ? fs::file_type::directory
                      : S_ISLNK(st.st_mode) ? fs::file_type::symlink
                                            : fs::file_type::unknown;
    return fs::file_status{type, fs::perms(st.st_mode & 07777)};
}

// Whether something stands at the place, through a link there.
bool place_exists(const LocalPlace& place, std::error_code& err)
{
    const auto status = place_status(place, err);
    if (err || status.type() != fs::file_type::symlink)
        return !err && status.type() != fs::file_type::not_found;
    return place.open_through(O_PATH, 0)->fd >= 0;
}

// Where a download writes: as an upload does (RemoteDestination), a temporary file beside the
// target, created owner-only and renamed over the target when complete; a link or a special file
// (a device, a pipe) is written in place, as is a target whose folder takes no new file. The
// temporary file is made, renamed and removed through a descriptor of the target's folder, so
// that a folder that is moved or swapped for a link meanwhile never takes the copy elsewhere.
struct LocalDestination
{
    std::unique_ptr<NamedFd> fd;
    std::optional<fs::perms> replaced_permissions;
    int folder{-1}; // only with a temporary file
    std::string temporary_name;

    bool temporary() const { return folder >= 0; }
};

LocalDestination open_local_destination(const LocalPlace& place)
{
    const auto& file_ops = FileOps::instance();
    std::error_code err;
    const auto status = place_status(place, err);
    const auto in_place = [&]
    {
        auto fd = place.open_through(O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd->fd < 0)
            throw SFTPError{"cannot open local file {}: {}", place.shown.string(), errno_text()};
        return LocalDestination{std::move(fd)};
    };
    if (place.folder < 0 ||
        (status.type() != fs::file_type::not_found && status.type() != fs::file_type::regular))
        return in_place();

    const auto temporary = partial_name(place.shown);
    auto name = temporary.filename().string();
    auto fd = std::make_unique<NamedFd>(
        temporary,
        file_ops.open_at(place.folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (fd->fd < 0)
        return in_place();
    std::optional<fs::perms> replaced;
    if (status.type() == fs::file_type::regular)
        replaced = status.permissions();
    return {std::move(fd), replaced, place.folder, std::move(name)};
}

void write_local(const NamedFd& fd, const char* data, size_t count, const fs::path& local)
{
    const auto& file_ops = FileOps::instance();
    while (count > 0)
    {
        const auto written = file_ops.write(fd.fd, data, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            throw SFTPError{"cannot write to local file {}: {}", local.string(), errno_text()};
        data += written;
        count -= static_cast<size_t>(written);
    }
}

// Copies a remote file to a place on the host. `listed`: the remote file's attributes where a
// directory listing gave them.
void download_to(sftp_session sftp, std::vector<char>& buffer, const fs::path& remote,
                 const LocalPlace& place, const sftp_attributes_struct* listed)
{
    const auto& file_ops = FileOps::instance();
    const auto& local = place.shown;
    std::error_code err;
    const bool existed = place_exists(place, err);
    if (err)
        throw SFTPError{"Cannot determine if local file {} exists: {}", local.string(),
                        err.message()};

    // The remote file is opened before anything is written on the host: a source that cannot be
    // read leaves what the host holds as it was.
    const auto file = open_remote_file(sftp, remote, O_RDONLY, 0);

    // The remote file's size and mode, as the listing that found it gave them, or else asked for
    // when a new host file needs the mode; the size spares the requests past the file's end.
    std::optional<uint64_t> size;
    std::optional<mode_t> mode;
    SFTPAttributesUPtr attributes;
    if (!listed && !existed)
    {
        attributes = kv_sftp_stat(sftp, remote.string().c_str());
        if (!attributes)
            throw SFTPError{"cannot read the permissions of remote file {}: {}", remote.string(),
                            sftp_session_error(sftp)};
        listed = attributes.get();
    }
    if (listed && (listed->flags & SSH_FILEXFER_ATTR_SIZE))
        size = listed->size;
    if (listed && (listed->flags & SSH_FILEXFER_ATTR_PERMISSIONS))
        mode = listed->permissions;

    auto destination = open_local_destination(place);
    try
    {
        read_remote(sftp, file.get(), remote, size, buffer,
                    [&](const char* data, size_t count)
                    { write_local(*destination.fd, data, count, local); });

        // Set on the descriptor, so that nothing but the copy is changed; never a set-id bit.
        std::optional<mode_t> permissions;
        if (!existed)
        {
            if (!mode)
                throw SFTPError{"cannot read the permissions of remote file {}: {}",
                                remote.string(), "the server did not send them"};
            permissions = *mode & 0777;
        }
        // A file that is replaced keeps its mode, as one written over in place would.
        else if (destination.replaced_permissions)
            permissions = static_cast<mode_t>(*destination.replaced_permissions & fs::perms::all);
        if (permissions && ::fchmod(destination.fd->fd, *permissions) != 0)
            throw SFTPError{"cannot set permissions for local file {}", local.string()};

        destination.fd.reset();
        if (destination.temporary() &&
            !file_ops.rename_at(destination.folder, destination.temporary_name, place.name))
            throw SFTPError{"cannot replace local file {}: {}", local.string(), errno_text()};
    }
    catch (...)
    {
        // A copy that does not complete leaves nothing beside the target.
        if (destination.temporary())
            ::unlinkat(destination.folder, destination.temporary_name.c_str(), 0);
        throw;
    }
}
} // namespace

void SFTPClient::download_file(const fs::path& remote, const fs::path& local,
                               const sftp_attributes_struct* listed)
{
    // A single file is written where the user's path leads, through links on the way and at its
    // end alike.
    const auto& file_ops = FileOps::instance();
    const auto parent = local.parent_path();
    const auto folder =
        file_ops.open_fd(parent.empty() ? fs::path{"."} : parent, O_PATH | O_DIRECTORY, 0);
    const LocalPlace place{local, folder->fd, local.filename().string(),
                           [&](int flags, mode_t mode)
                           { return file_ops.open_fd(local, flags, static_cast<int>(mode)); }};
    download_to(sftp.get(), buffer, remote, place, listed);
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

    // The walk first; then the folders, the links and the files, each kind all at once where the
    // session can keep requests in flight.
    std::vector<fs::path> directories;
    std::vector<std::pair<fs::path, fs::path>> links;
    std::vector<sftp_detail::TreeFile> files;
    const auto source_text = source.string();
    const auto target_text = target.string();
    while (entries->hasNext())
    {
        try
        {
            const auto& entry = entries->next();
            auto remote_text = entry.path().string();
            remote_text.replace(0, source_text.size(), target_text);
            fs::path remote{remote_text};

            const auto status = entry.symlink_status();
            switch (status.type())
            {
            case fs::file_type::regular:
                files.push_back({entry.path(), std::move(remote)});
                break;
            case fs::file_type::directory:
                directory_modes.emplace_back(remote, permission_bits(status));
                directories.push_back(std::move(remote));
                break;
            case fs::file_type::symlink:
                links.emplace_back(entry.path(), std::move(remote));
                break;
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

    // Past a lost connection every request fails: the upload ends with that one message rather
    // than one for each thing left to do.
    const auto stop_if_lost = [&]
    {
        if (sftp_detail::connection_lost(sftp.get()))
            throw SFTPError{"cannot copy {}: the connection was lost", source.string()};
    };

    const bool pipelined = lib.sftp_aio_paths_supported();
    sftp_detail::Folders folders;
    auto& made = folders.made;
    const auto& listings = folders.listings;
    if (pipelined)
    {
        std::map<fs::path, std::pair<std::size_t, std::size_t>> going_in;
        for (const auto& file : files)
            ++going_in[file.remote.parent_path()].first;
        for (const auto& remote : directories)
            ++going_in[remote.parent_path()].second;
        folders = sftp_detail::prepare_folders(sftp.get(), target, directories, going_in,
                                               remote_directory_mode);
        success = folders.success && success;
    }
    else
    {
        if (remote_directory_is_empty(sftp.get(), target))
            made.insert(target);
        for (const auto& remote : directories)
        {
            // Servers of protocol version 3 answer a plain failure for a directory that exists
            // already, so the existing directory is recognised by asking for it.
            if (lib.sftp_mkdir(sftp.get(), remote.c_str(), remote_directory_mode) == 0)
                made.insert(remote);
            else if (lib.sftp_get_error(sftp.get()) != SSH_FX_FILE_ALREADY_EXISTS &&
                     !is_remote_directory(remote))
            {
                stop_if_lost();
                logging::log_error(category, "cannot create remote directory {:?}: {}",
                                   remote.string(), sftp_session_error(sftp.get()));
                success = false;
            }
        }
    }
    stop_if_lost();

    for (const auto& [local, remote] : links)
    {
        try
        {
            const auto link_target = file_ops.read_symlink(local, err);
            if (err)
                throw SFTPError{"cannot read local link {}: {}", local.string(), err.message()};
            const auto existing = kv_sftp_lstat(sftp.get(), remote.c_str());
            if (existing && existing->type == SSH_FILEXFER_TYPE_DIRECTORY)
                throw SFTPError{"cannot overwrite remote directory {:?} with non-directory",
                                remote.string()};
            const bool removed = lib.sftp_unlink(sftp.get(), remote.c_str()) == 0 ||
                                 lib.sftp_get_error(sftp.get()) == SSH_FX_NO_SUCH_FILE;
            if (!removed ||
                lib.sftp_symlink(sftp.get(), link_target.string().c_str(), remote.c_str()) != 0)
                throw SFTPError{"cannot create remote symlink {:?}: {}", remote.string(),
                                sftp_session_error(sftp.get())};
        }
        catch (const SFTPError& e)
        {
            stop_if_lost();
            logging::log_error(category, "{}", e.what());
            success = false;
        }
    }

    // Over folders that were there already, one listing each tells which targets exist and
    // which are regular files, instead of a look at every target.
    for (auto& file : files)
    {
        const auto parent = file.remote.parent_path();
        file.known_absent = made.count(parent) > 0;
        if (const auto listing = listings.find(parent); listing != listings.end())
        {
            const auto target_name = file.remote.filename().string();
            const auto entry = listing->second.find(target_name);
            file.known_absent = entry == listing->second.end();
            file.known_regular =
                !file.known_absent && entry->second.type == SSH_FILEXFER_TYPE_REGULAR;
            // What an upload cut short left of this file; a later one would never name it.
            sftp_detail::remove_partial_copies(sftp.get(), parent, listing->second, target_name);
        }
    }
    const auto one_by_one = [this](const sftp_detail::TreeFile& file)
    {
        try
        {
            upload_file(file.local, file.remote, file.known_absent);
            return true;
        }
        catch (const SFTPError& e)
        {
            if (sftp_detail::connection_lost(sftp.get()))
                return false;
            logging::log_error(category, "{}", e.what());
            return false;
        }
    };
    if (pipelined)
        success =
            sftp_detail::upload_files(sftp.get(), files, creation_bits, one_by_one) && success;
    else
        for (const auto& file : files)
        {
            success = one_by_one(file) && success;
            stop_if_lost();
        }
    stop_if_lost();

    // Deepest first, so that a directory made read-only does not stop its contents' changes. A
    // folder that was there with the mode it is to get keeps it.
    std::erase_if(directory_modes,
                  [&](const auto& wanted)
                  {
                      const auto seen = folders.modes.find(wanted.first);
                      return seen != folders.modes.end() && seen->second == wanted.second;
                  });
    std::reverse(directory_modes.begin(), directory_modes.end());
    if (pipelined)
    {
        success = sftp_detail::set_modes(sftp.get(), directory_modes) && success;
        stop_if_lost();
        return success;
    }
    for (const auto& [path, mode] : directory_modes)
    {
        if (lib.sftp_chmod(sftp.get(), path.c_str(), mode) != 0)
        {
            stop_if_lost();
            logging::log_error(category, "cannot set permissions for remote directory {}: {}",
                               path.string(), sftp_session_error(sftp.get()));
            success = false;
        }
    }
    return success;
}

namespace
{
// The target of a tree download, held open: what the user named is followed, the last element
// of a target made below it is not, and everything below is then resolved beneath it.
ShareRoot open_tree_target(const fs::path& target)
{
    const auto named = trimmed(target);
    const auto last = named.filename();
    utils::UniqueFd fd;
    if (last.empty() || last == "." || last == "..")
        fd.reset(::open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    else
    {
        const auto parent = named.parent_path();
        const utils::UniqueFd folder{
            ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (folder)
            fd.reset(::openat(folder.get(), last.c_str(),
                              O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    const auto where = fd ? ShareRoot::host_path_of(fd.get()) : std::nullopt;
    if (!where)
        throw SFTPError{"cannot open local directory {}: {}", target.string(), errno_text()};
    return ShareRoot{std::move(fd), *where};
}

// A remote entry as the tree download writes it on the host.
struct TreeEntry
{
    std::string remote;
    fs::path relative; // below the target
    fs::path shown;    // the path that messages name

    [[noreturn]] void refuse_outside(const fs::path& target) const
    {
        throw SFTPError{"remote entry {:?} would be written outside {}", remote, target.string()};
    }
};

// A folder that the download made, to be given the remote folder's mode once its entries are in.
struct MadeFolder
{
    fs::path relative;
    dev_t device;
    ino_t inode;
    mode_t mode;
};

// The folder that is to hold an entry, resolved beneath the target.
PathParent parent_beneath(const ShareRoot& root, const TreeEntry& entry, const fs::path& target,
                          std::string_view failure)
{
    auto parent = root.parent_of(entry.relative);
    if (parent && !parent->name.empty())
        return std::move(*parent);
    if (!parent && errno != EXDEV)
        throw SFTPError{"{} {}: {}", failure, entry.shown.string(), errno_text()};
    entry.refuse_outside(target);
}

void make_folder(const ShareRoot& root, const TreeEntry& entry, const fs::path& target, mode_t mode,
                 std::vector<MadeFolder>& made)
{
    const auto parent = parent_beneath(root, entry, target, "cannot create local directory");
    if (::mkdirat(parent.folder.get(), parent.name.c_str(), 0777) == 0)
    {
        struct stat st
        {
        };
        if (::fstatat(parent.folder.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            made.push_back({entry.relative, st.st_dev, st.st_ino, mode});
        return;
    }
    const auto error = errno;
    // A folder that is there already, or a link to one that stays within the target, takes the
    // entries as it is.
    if (error == EEXIST && root.open(entry.relative, O_PATH | O_DIRECTORY))
        return;
    if (error == EEXIST && errno == EXDEV)
        entry.refuse_outside(target);
    throw SFTPError{"cannot create local directory {}: {}", entry.shown.string(),
                    std::strerror(error)};
}

void make_link(const PathParent& parent, const char* link_target, const fs::path& shown)
{
    const int folder = parent.folder.get();
    const char* const name = parent.name.c_str();
    // A link that stands there is replaced like a file; only a real directory stays.
    struct stat st
    {
    };
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        throw SFTPError{"cannot overwrite local directory {} with non-directory", shown.string()};
    if ((::unlinkat(folder, name, 0) != 0 && errno != ENOENT) ||
        ::symlinkat(link_target, folder, name) != 0)
        throw SFTPError{"cannot create local symlink {}: {}", shown.string(), errno_text()};
}

// Gives a folder that the download made its mode, if it is still the one made and within the
// target.
bool set_folder_mode(const ShareRoot& root, const MadeFolder& folder)
{
    const auto fd = root.open(folder.relative, O_PATH | O_DIRECTORY | O_NOFOLLOW);
    struct stat st
    {
    };
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != folder.device ||
        st.st_ino != folder.inode)
        return false;
    // A descriptor opened as a path only takes a mode through its name in /proc.
    return ::chmod(proc_path_of(fd.get()).c_str(), folder.mode & 0777) == 0;
}
} // namespace

bool SFTPClient::download_directory(const fs::path& source, const fs::path& target)
{
    auto& lib = Libssh::instance();

    auto entries = SFTPUtils::instance().make_dir_iterator(sftp.get(), source);
    // Every folder, link and file below the target is made relative to a descriptor of its
    // folder, resolved beneath the target when it is used: a folder swapped for a link meanwhile
    // leads nothing out.
    const auto root = open_tree_target(target);
    std::vector<MadeFolder> made;
    bool success = true;
    bool lost = false;

    while (entries->has_next())
    {
        if (TransferInterruption::requested())
        {
            logging::log_error(category, "copy of {} interrupted", source.string());
            success = false;
            break;
        }
        try
        {
            const auto entry = entries->next();
            if (!entry)
                break;
            const std::string name = entry->name;
            const auto relative = fs::path{name}.lexically_relative(source);
            const TreeEntry at{name, relative, root.path() / relative};

            switch (entry->type)
            {
            case SSH_FILEXFER_TYPE_REGULAR:
            {
                const auto parent = parent_beneath(root, at, target, "cannot open local file");
                // Files and folders are written through what is there, a link that stays within
                // the target included.
                const LocalPlace place{
                    at.shown, parent.folder.get(), parent.name, [&](int flags, mode_t mode) {
                        return std::make_unique<NamedFd>(
                            at.shown, root.open(relative, flags, mode).release());
                    }};
                std::error_code ignored;
                if (place_status(place, ignored).type() == fs::file_type::symlink &&
                    !root.open(relative, O_PATH) && errno == EXDEV)
                    at.refuse_outside(target);
                download_to(sftp.get(), buffer, name, place, entry.get());
                break;
            }
            case SSH_FILEXFER_TYPE_DIRECTORY:
                make_folder(root, at, target, entry->permissions, made);
                break;
            case SSH_FILEXFER_TYPE_SYMLINK:
            {
                // A link entry replaces whatever sits at its own place, so only its folder is
                // resolved.
                const auto parent = parent_beneath(root, at, target, "cannot create local symlink");
                std::unique_ptr<char, CFree> link_target{
                    lib.sftp_readlink(sftp.get(), name.c_str())};
                if (!link_target)
                    throw SFTPError{"cannot read remote link \"{}\": {}", name,
                                    sftp_session_error(sftp.get())};
                make_link(parent, link_target.get(), at.shown);
                break;
            }
            default:
                throw SFTPError{"cannot copy \"{}\": not a regular file", name};
            }
        }
        catch (const SFTPError& e)
        {
            // Past a lost connection every entry would fail on its own: the download ends, and
            // the caller tells of the loss once.
            if (sftp_detail::connection_lost(sftp.get()))
            {
                lost = true;
                break;
            }
            logging::log_error(category, "{}", e.what());
            success = false;
        }
    }

    // The folders made so far get their modes all the same: that is done on the host alone.
    for (auto it = made.rbegin(); it != made.rend(); ++it)
    {
        if (!set_folder_mode(root, *it))
        {
            logging::log_error(category, "cannot set permissions for local directory {}",
                               (root.path() / it->relative).string());
            success = false;
        }
    }
    if (lost)
        throw SFTPError{"cannot copy {}: the connection was lost", source.string()};
    return success;
}
} // namespace kestrovia
