#include "sftp_requests.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#if LIBSSH_VERSION_INT < SSH_VERSION_INT(0, 11, 0)
struct sftp_aio_struct
{
    sftp_file file; // null for the requests that name a path or a closed handle
    uint32_t id;
    size_t length;
    // Kept apart from the file, which a close frees while the file's writes are still awaited.
    sftp_session sftp = nullptr;
    bool data = false; // a read or a write, whose wait gives its length
};

namespace kestrovia::sftp_requests
{
namespace
{
// Far more than any reply to the requests made here: a longer one is taken for a broken stream.
constexpr uint32_t max_reply_length = 16u << 20;
constexpr auto posix_rename_extension = "posix-rename@openssh.com";
// Requests with more data than this are written at once; those kept back go out together once
// this much is waiting.
constexpr size_t large_request = 16 * 1024;
constexpr size_t unsent_limit = 64 * 1024;
constexpr auto limits_extension = "limits@openssh.com";

// One reply: its type and what follows the request id.
struct Reply
{
    uint8_t type = 0;
    std::vector<uint8_t> body;
};

struct Session
{
    std::unordered_set<uint32_t> outstanding;  // sent and not answered yet
    std::unordered_set<uint32_t> abandoned;    // freed before their wait: skipped when they come
    std::unordered_map<uint32_t, Reply> early; // came before their own wait
    std::string error;
    // A packet went out or came in only in part: what follows on the channel cannot be framed.
    bool broken = false;
    // Requests not written to the channel yet: small ones go out together, in one packet of the
    // connection rather than one each, when a wait would otherwise find nothing to read.
    std::vector<uint8_t> unsent;
    std::optional<sftp_limits_struct> limits;
};

std::mutex sessions_mutex;
std::unordered_map<sftp_session, Session> sessions;

// Entries are only erased by forget(), so the reference stays valid while the session lives.
Session& session_of(sftp_session sftp)
{
    const std::lock_guard lock{sessions_mutex};
    return sessions[sftp];
}

void put_u32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

void put_u64(std::vector<uint8_t>& out, uint64_t value)
{
    put_u32(out, static_cast<uint32_t>(value >> 32));
    put_u32(out, static_cast<uint32_t>(value));
}

void put_string(std::vector<uint8_t>& out, const void* data, size_t length)
{
    put_u32(out, static_cast<uint32_t>(length));
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + length);
}

void put_string(std::vector<uint8_t>& out, std::string_view text)
{
    put_string(out, text.data(), text.size());
}

uint32_t get_u32(const uint8_t* in)
{
    return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
           static_cast<uint32_t>(in[2]) << 8 | static_cast<uint32_t>(in[3]);
}

// Reads what a reply body holds, in order; a read past its end fails.
class BodyReader
{
public:
    explicit BodyReader(const std::vector<uint8_t>& body) : body{body} {}

    bool u32(uint32_t& value)
    {
        if (body.size() - at < 4)
            return false;
        value = get_u32(body.data() + at);
        at += 4;
        return true;
    }
    bool u64(uint64_t& value)
    {
        uint32_t high = 0, low = 0;
        if (!u32(high) || !u32(low))
            return false;
        value = static_cast<uint64_t>(high) << 32 | low;
        return true;
    }
    bool string(const uint8_t*& data, uint32_t& length)
    {
        if (!u32(length) || body.size() - at < length)
            return false;
        data = body.data() + at;
        at += length;
        return true;
    }

private:
    const std::vector<uint8_t>& body;
    size_t at = 0;
};

// A request: length, type and id, then the fields, the length filled in by finish().
class Request
{
public:
    Request(uint8_t type, uint32_t id)
    {
        put_u32(bytes, 0);
        bytes.push_back(type);
        put_u32(bytes, id);
    }
    std::vector<uint8_t>& fields() { return bytes; }
    // `trailing`: bytes sent after these as part of the same packet.
    const std::vector<uint8_t>& finish(size_t trailing = 0)
    {
        const auto length = static_cast<uint32_t>(bytes.size() - 4 + trailing);
        for (int i = 0; i < 4; ++i)
            bytes[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
        return bytes;
    }

private:
    std::vector<uint8_t> bytes;
};

bool fail(Session& session, std::string text, bool broken = false)
{
    session.error = std::move(text);
    session.broken = session.broken || broken;
    return false;
}

std::string connection_error(sftp_session sftp)
{
    const char* text = ::ssh_get_error(sftp->session);
    return text && *text ? text : "the SFTP channel is closed";
}

bool channel_gone(ssh_channel channel)
{
    return ::ssh_channel_is_eof(channel) || !::ssh_channel_is_open(channel);
}

// The channel's writes wait for the server's window only as long as the session's time-out, and
// then report what they sent; the rest is sent on while the channel stays open.
bool write_all(ssh_channel channel, const void* data, size_t count)
{
    const auto* at = static_cast<const uint8_t*>(data);
    while (count > 0)
    {
        const auto chunk = static_cast<uint32_t>(std::min<size_t>(count, 1u << 30));
        const int written = ::ssh_channel_write(channel, at, chunk);
        if (written < 0 || (written == 0 && channel_gone(channel)))
            return false;
        at += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

bool read_exact(ssh_channel channel, void* destination, size_t count)
{
    auto* at = static_cast<uint8_t*>(destination);
    while (count > 0)
    {
        const auto chunk = static_cast<uint32_t>(std::min<size_t>(count, 1u << 30));
        const int got = ::ssh_channel_read_timeout(channel, at, chunk, 0, -1);
        if (got < 0 || (got == 0 && channel_gone(channel)))
            return false;
        at += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

// Writes the requests kept back; false (the stream broken) when the channel takes them only in
// part.
bool flush(sftp_session sftp, Session& session)
{
    if (session.unsent.empty() || session.broken)
        return !session.broken;
    const bool written = write_all(sftp->channel, session.unsent.data(), session.unsent.size());
    session.unsent.clear();
    return written || fail(session, connection_error(sftp), true);
}

// Sends one request, `trailing` bytes after its fields; a request sent in part breaks the stream.
// Small requests are kept back until a wait needs their replies or enough of them are together.
// A large one goes out at once, after those kept back, in the same write to the channel: the
// channel cuts what one write gives it into packets as large as the server takes, so the request's
// fields travel in the packet of its first data. Written apart, they would cost the server a
// packet of their own, one more for every few of data.
bool send(sftp_session sftp, Session& session, Request& request, uint32_t id,
          const void* trailing = nullptr, size_t trailing_length = 0)
{
    if (session.broken)
        return false;
    const auto& head = request.finish(trailing_length);
    session.unsent.insert(session.unsent.end(), head.begin(), head.end());
    const auto* bytes = static_cast<const uint8_t*>(trailing);
    if (trailing_length > 0)
        session.unsent.insert(session.unsent.end(), bytes, bytes + trailing_length);
    if ((trailing_length >= large_request || session.unsent.size() >= unsent_limit) &&
        !flush(sftp, session))
        return false;
    session.outstanding.insert(id);
    return true;
}

// Before a wait blocks for a reply: the requests kept back go out, unless a reply is there to be
// read already (more requests may join them meanwhile).
bool flush_before_waiting(sftp_session sftp, Session& session)
{
    if (session.unsent.empty() || ::ssh_channel_poll(sftp->channel, 0) > 0)
        return true;
    return flush(sftp, session);
}

// Where the data of a read's own reply goes, without a copy on the way.
struct DataTarget
{
    void* buffer;
    size_t capacity;
    size_t count = 0;
    bool filled = false;
};

// Reads replies until the one to `id` comes; those to other requests are kept for their waits.
bool await(sftp_session sftp, Session& session, uint32_t id, Reply& reply,
           DataTarget* data = nullptr)
{
    if (const auto kept = session.early.find(id); kept != session.early.end())
    {
        reply = std::move(kept->second);
        session.early.erase(kept);
        return true;
    }
    if (!session.outstanding.count(id))
        return fail(session, "no such SFTP request is waiting");

    while (!session.broken)
    {
        if (!flush_before_waiting(sftp, session))
            return false;
        uint8_t head[9];
        if (!read_exact(sftp->channel, head, sizeof head))
            return fail(session, connection_error(sftp), true);
        const auto length = get_u32(head);
        const auto type = head[4];
        const auto reply_id = get_u32(head + 5);
        if (length < 5 || length > max_reply_length)
            return fail(session, "the SFTP server sent a malformed reply", true);
        if (!session.outstanding.count(reply_id))
            return fail(session, "the SFTP server answered a request that was never made", true);
        const size_t rest = length - 5;

        if (reply_id == id && type == SSH_FXP_DATA && data && rest >= 4)
        {
            uint8_t count_field[4];
            if (!read_exact(sftp->channel, count_field, sizeof count_field))
                return fail(session, connection_error(sftp), true);
            const auto count = get_u32(count_field);
            if (count != rest - 4)
                return fail(session, "the SFTP server sent a malformed reply", true);
            if (count > data->capacity)
            {
                std::vector<uint8_t> ignored(count);
                if (!read_exact(sftp->channel, ignored.data(), count))
                    return fail(session, connection_error(sftp), true);
                session.outstanding.erase(reply_id);
                return fail(session, "the SFTP server sent more data than was asked for");
            }
            if (!read_exact(sftp->channel, data->buffer, count))
                return fail(session, connection_error(sftp), true);
            session.outstanding.erase(reply_id);
            data->count = count;
            data->filled = true;
            reply.type = type;
            return true;
        }

        Reply next{type, std::vector<uint8_t>(rest)};
        if (!read_exact(sftp->channel, next.body.data(), rest))
            return fail(session, connection_error(sftp), true);
        session.outstanding.erase(reply_id);
        if (session.abandoned.erase(reply_id))
            continue;
        if (reply_id == id)
        {
            reply = std::move(next);
            return true;
        }
        session.early.emplace(reply_id, std::move(next));
    }
    return false;
}

const char* status_text(uint32_t code)
{
    switch (code)
    {
    case SSH_FX_OK:
        return "Success";
    case SSH_FX_EOF:
        return "End of file";
    case SSH_FX_NO_SUCH_FILE:
        return "No such file";
    case SSH_FX_PERMISSION_DENIED:
        return "Permission denied";
    case SSH_FX_BAD_MESSAGE:
        return "Bad message";
    case SSH_FX_NO_CONNECTION:
        return "No connection";
    case SSH_FX_CONNECTION_LOST:
        return "Connection lost";
    case SSH_FX_OP_UNSUPPORTED:
        return "Operation unsupported";
    default:
        return "Failure";
    }
}

// The code of a status reply, 0 (success) included; a refusal is recorded as libssh records one.
std::optional<uint32_t> status_of(sftp_session sftp, Session& session, const Reply& reply)
{
    BodyReader in{reply.body};
    uint32_t code = 0;
    if (reply.type != SSH_FXP_STATUS || !in.u32(code))
    {
        fail(session, "the SFTP server sent a malformed reply");
        return std::nullopt;
    }
    if (code != SSH_FX_OK && code != SSH_FX_EOF)
    {
        const uint8_t* message = nullptr;
        uint32_t length = 0;
        std::string text = in.string(message, length) && length > 0
                               ? std::string{reinterpret_cast<const char*>(message), length}
                               : status_text(code);
        fail(session, "SFTP server: " + text);
        sftp->errnum = static_cast<int>(code);
    }
    return code;
}

sftp_session session_of_request(const sftp_aio_struct& request)
{
    return request.sftp ? request.sftp : request.file->sftp;
}

uint32_t next_id(sftp_session sftp)
{
    return ++sftp->id_counter;
}

void put_handle(std::vector<uint8_t>& out, sftp_file file)
{
    put_string(out, ::ssh_string_data(file->handle), ::ssh_string_len(file->handle));
}

// A finished request's status: true for success.
bool succeeded(sftp_session sftp, Session& session, uint32_t id)
{
    Reply reply;
    if (!await(sftp, session, id, reply))
        return false;
    const auto code = status_of(sftp, session, reply);
    return code && *code == SSH_FX_OK;
}

// A read or a write of `length` bytes at the file's offset, which then moves past them; a write's
// data follows its fields in the same packet.
ssize_t begin_data(sftp_file file, uint8_t type, size_t length, const void* data, sftp_aio* aio)
{
    if (!file || !aio || length > std::numeric_limits<uint32_t>::max())
        return SSH_ERROR;
    auto* sftp = file->sftp;
    auto& session = session_of(sftp);
    const auto id = next_id(sftp);
    Request request{type, id};
    put_handle(request.fields(), file);
    put_u64(request.fields(), file->offset);
    put_u32(request.fields(), static_cast<uint32_t>(length));
    if (!send(sftp, session, request, id, data, data ? length : 0))
        return SSH_ERROR;
    *aio = new sftp_aio_struct{file, id, length, sftp, true};
    file->offset += length;
    return static_cast<ssize_t>(length);
}
} // namespace

ssize_t begin_read(sftp_file file, size_t length, sftp_aio* aio)
{
    return begin_data(file, SSH_FXP_READ, length, nullptr, aio);
}

ssize_t wait_read(sftp_aio* aio, void* buffer, size_t buffer_size)
{
    if (!aio || !*aio)
        return SSH_ERROR;
    const std::unique_ptr<sftp_aio_struct> request{std::exchange(*aio, nullptr)};
    auto* sftp = request->file->sftp;
    auto& session = session_of(sftp);
    DataTarget data{buffer, std::min(buffer_size, request->length)};
    Reply reply;
    if (!await(sftp, session, request->id, reply, &data))
        return SSH_ERROR;
    if (data.filled)
        return static_cast<ssize_t>(data.count);

    if (reply.type == SSH_FXP_DATA)
    {
        BodyReader in{reply.body};
        const uint8_t* bytes = nullptr;
        uint32_t count = 0;
        if (!in.string(bytes, count) || count > data.capacity)
        {
            fail(session, "the SFTP server sent a malformed reply");
            return SSH_ERROR;
        }
        std::memcpy(buffer, bytes, count);
        return static_cast<ssize_t>(count);
    }
    const auto code = status_of(sftp, session, reply);
    if (!code || *code != SSH_FX_EOF)
        return SSH_ERROR;
    request->file->eof = 1;
    return 0;
}

ssize_t begin_write(sftp_file file, const void* buffer, size_t length, sftp_aio* aio)
{
    if (length > 0 && !buffer)
        return SSH_ERROR;
    return begin_data(file, SSH_FXP_WRITE, length, buffer, aio);
}

ssize_t begin_chmod(sftp_file file, mode_t mode, sftp_aio* aio)
{
    if (!file || !aio)
        return SSH_ERROR;
    auto* sftp = file->sftp;
    auto& session = session_of(sftp);
    const auto id = next_id(sftp);
    Request request{SSH_FXP_FSETSTAT, id};
    put_handle(request.fields(), file);
    put_u32(request.fields(), SSH_FILEXFER_ATTR_PERMISSIONS);
    put_u32(request.fields(), static_cast<uint32_t>(mode));
    if (!send(sftp, session, request, id))
        return SSH_ERROR;
    *aio = new sftp_aio_struct{file, id, 0, sftp};
    return 0;
}

ssize_t wait_write(sftp_aio* aio)
{
    if (!aio || !*aio)
        return SSH_ERROR;
    const std::unique_ptr<sftp_aio_struct> request{std::exchange(*aio, nullptr)};
    auto* sftp = session_of_request(*request);
    const auto length = request->data ? request->length : 0;
    return succeeded(sftp, session_of(sftp), request->id) ? static_cast<ssize_t>(length)
                                                          : SSH_ERROR;
}

void free_aio(sftp_aio aio)
{
    const std::unique_ptr<sftp_aio_struct> request{aio};
    if (!request)
        return;
    auto* sftp = request->sftp ? request->sftp : request->file->sftp;
    auto& session = session_of(sftp);
    if (!session.early.erase(request->id) && session.outstanding.count(request->id))
        session.abandoned.insert(request->id);
    // Nothing stays kept back for a wait that will not come.
    flush(sftp, session);
}

namespace
{
// A request in flight that names a path (or a handle) and whose reply is a status, a handle or
// attributes.
int begin_request(sftp_session sftp, Request& request, uint32_t id, sftp_aio* aio)
{
    auto& session = session_of(sftp);
    if (!send(sftp, session, request, id))
        return SSH_ERROR;
    *aio = new sftp_aio_struct{nullptr, id, 0, sftp};
    return SSH_OK;
}

int begin_path_request(sftp_session sftp, uint8_t type, std::string_view path, sftp_aio* aio,
                       const std::function<void(std::vector<uint8_t>&)>& more = {})
{
    if (!sftp || !aio)
        return SSH_ERROR;
    const auto id = next_id(sftp);
    Request request{type, id};
    put_string(request.fields(), path);
    if (more)
        more(request.fields());
    return begin_request(sftp, request, id, aio);
}

void put_permissions(std::vector<uint8_t>& out, mode_t mode)
{
    put_u32(out, SSH_FILEXFER_ATTR_PERMISSIONS);
    put_u32(out, static_cast<uint32_t>(mode));
}

// Version 3 attributes as the reply holds them, into a record that sftp_attributes_free frees.
sftp_attributes read_attributes(BodyReader& in)
{
    uint32_t flags = 0;
    if (!in.u32(flags))
        return nullptr;
    auto* attributes = static_cast<sftp_attributes>(std::calloc(1, sizeof(sftp_attributes_struct)));
    if (!attributes)
        return nullptr;
    attributes->flags = flags;
    bool ok = true;
    if (flags & SSH_FILEXFER_ATTR_SIZE)
        ok = ok && in.u64(attributes->size);
    if (flags & SSH_FILEXFER_ATTR_UIDGID)
        ok = ok && in.u32(attributes->uid) && in.u32(attributes->gid);
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS)
        ok = ok && in.u32(attributes->permissions);
    if (flags & SSH_FILEXFER_ATTR_ACMODTIME)
        ok = ok && in.u32(attributes->atime) && in.u32(attributes->mtime);
    // Extended pairs are not needed here, but are read past: a listing's next entry follows.
    if (ok && (flags & SSH_FILEXFER_ATTR_EXTENDED))
    {
        uint32_t pairs = 0;
        ok = in.u32(pairs);
        const uint8_t* text = nullptr;
        uint32_t length = 0;
        for (uint32_t i = 0; ok && i < pairs; ++i)
            ok = in.string(text, length) && in.string(text, length);
    }
    if (!ok)
    {
        std::free(attributes);
        return nullptr;
    }
    switch (attributes->permissions & S_IFMT)
    {
    case S_IFREG:
        attributes->type = SSH_FILEXFER_TYPE_REGULAR;
        break;
    case S_IFDIR:
        attributes->type = SSH_FILEXFER_TYPE_DIRECTORY;
        break;
    case S_IFLNK:
        attributes->type = SSH_FILEXFER_TYPE_SYMLINK;
        break;
    default:
        attributes->type = (flags & SSH_FILEXFER_ATTR_PERMISSIONS) ? SSH_FILEXFER_TYPE_SPECIAL
                                                                   : SSH_FILEXFER_TYPE_UNKNOWN;
    }
    return attributes;
}
} // namespace

int begin_open(sftp_session sftp, const char* path, int access, mode_t mode, sftp_aio* aio)
{
    if (!path)
        return SSH_ERROR;
    uint32_t flags = 0;
    switch (access & O_ACCMODE)
    {
    case O_RDONLY:
        flags |= SSH_FXF_READ;
        break;
    case O_WRONLY:
        flags |= SSH_FXF_WRITE;
        break;
    default:
        flags |= SSH_FXF_READ | SSH_FXF_WRITE;
    }
    if (access & O_CREAT)
        flags |= SSH_FXF_CREAT;
    if (access & O_TRUNC)
        flags |= SSH_FXF_TRUNC;
    if (access & O_EXCL)
        flags |= SSH_FXF_EXCL;
    if (access & O_APPEND)
        flags |= SSH_FXF_APPEND;
    return begin_path_request(sftp, SSH_FXP_OPEN, path, aio,
                              [&](std::vector<uint8_t>& out)
                              {
                                  put_u32(out, flags);
                                  put_permissions(out, mode);
                              });
}

sftp_file wait_open(sftp_aio* aio, const char* path)
{
    if (!aio || !*aio)
        return nullptr;
    const std::unique_ptr<sftp_aio_struct> request{std::exchange(*aio, nullptr)};
    auto* sftp = session_of_request(*request);
    auto& session = session_of(sftp);
    Reply reply;
    if (!await(sftp, session, request->id, reply))
        return nullptr;
    if (reply.type != SSH_FXP_HANDLE)
    {
        status_of(sftp, session, reply);
        return nullptr;
    }
    BodyReader in{reply.body};
    const uint8_t* handle = nullptr;
    uint32_t length = 0;
    if (!in.string(handle, length))
    {
        fail(session, "the SFTP server sent a malformed reply");
        return nullptr;
    }
    // As libssh's own open makes it, so that its calls (and sftp_close) take it.
    auto* file = static_cast<sftp_file>(std::calloc(1, sizeof(sftp_file_struct)));
    if (!file)
        return nullptr;
    file->sftp = sftp;
    file->name = path ? ::strdup(path) : nullptr;
    file->handle = ::ssh_string_new(length);
    if (!file->handle || ::ssh_string_fill(file->handle, handle, length) != 0)
    {
        ::ssh_string_free(file->handle);
        std::free(file->name);
        std::free(file);
        return nullptr;
    }
    return file;
}

int begin_close(sftp_file file, sftp_aio* aio)
{
    if (!file || !aio)
        return SSH_ERROR;
    auto* sftp = file->sftp;
    const auto id = next_id(sftp);
    Request request{SSH_FXP_CLOSE, id};
    put_handle(request.fields(), file);
    const auto result = begin_request(sftp, request, id, aio);
    // The handle is the server's from here on, whatever became of the request.
    ::ssh_string_free(file->handle);
    std::free(file->name);
    std::free(file);
    return result;
}

int begin_rename(sftp_session sftp, const char* original, const char* target, sftp_aio* aio)
{
    if (!sftp || !original || !target)
        return SSH_ERROR;
    const bool replacing = ::sftp_extension_supported(sftp, posix_rename_extension, "1");
    if (!replacing)
        return begin_path_request(sftp, SSH_FXP_RENAME, original, aio,
                                  [&](std::vector<uint8_t>& out) { put_string(out, target); });
    const auto id = next_id(sftp);
    Request request{SSH_FXP_EXTENDED, id};
    put_string(request.fields(), posix_rename_extension);
    put_string(request.fields(), original);
    put_string(request.fields(), target);
    return begin_request(sftp, request, id, aio);
}

int begin_unlink(sftp_session sftp, const char* path, sftp_aio* aio)
{
    return path ? begin_path_request(sftp, SSH_FXP_REMOVE, path, aio) : SSH_ERROR;
}

int begin_mkdir(sftp_session sftp, const char* path, mode_t mode, sftp_aio* aio)
{
    return path ? begin_path_request(sftp, SSH_FXP_MKDIR, path, aio,
                                     [&](std::vector<uint8_t>& out) { put_permissions(out, mode); })
                : SSH_ERROR;
}

int begin_chmod_path(sftp_session sftp, const char* path, mode_t mode, sftp_aio* aio)
{
    return path ? begin_path_request(sftp, SSH_FXP_SETSTAT, path, aio,
                                     [&](std::vector<uint8_t>& out) { put_permissions(out, mode); })
                : SSH_ERROR;
}

int begin_stat(sftp_session sftp, const char* path, bool follow_links, sftp_aio* aio)
{
    return path ? begin_path_request(sftp, follow_links ? SSH_FXP_STAT : SSH_FXP_LSTAT, path, aio)
                : SSH_ERROR;
}

sftp_attributes wait_attributes(sftp_aio* aio)
{
    if (!aio || !*aio)
        return nullptr;
    const std::unique_ptr<sftp_aio_struct> request{std::exchange(*aio, nullptr)};
    auto* sftp = session_of_request(*request);
    auto& session = session_of(sftp);
    Reply reply;
    if (!await(sftp, session, request->id, reply))
        return nullptr;
    if (reply.type != SSH_FXP_ATTRS)
    {
        status_of(sftp, session, reply);
        return nullptr;
    }
    BodyReader in{reply.body};
    auto* attributes = read_attributes(in);
    if (!attributes)
        fail(session, "the SFTP server sent a malformed reply");
    return attributes;
}

int begin_opendir(sftp_session sftp, const char* path, sftp_aio* aio)
{
    return path ? begin_path_request(sftp, SSH_FXP_OPENDIR, path, aio) : SSH_ERROR;
}

int begin_readdir(sftp_file directory, sftp_aio* aio)
{
    if (!directory || !aio)
        return SSH_ERROR;
    auto* sftp = directory->sftp;
    const auto id = next_id(sftp);
    Request request{SSH_FXP_READDIR, id};
    put_handle(request.fields(), directory);
    return begin_request(sftp, request, id, aio);
}

int wait_names(sftp_aio* aio, std::vector<SFTPListedEntry>& entries)
{
    if (!aio || !*aio)
        return -1;
    const std::unique_ptr<sftp_aio_struct> request{std::exchange(*aio, nullptr)};
    auto* sftp = session_of_request(*request);
    auto& session = session_of(sftp);
    Reply reply;
    if (!await(sftp, session, request->id, reply))
        return -1;
    if (reply.type != SSH_FXP_NAME)
    {
        const auto code = status_of(sftp, session, reply);
        return code && *code == SSH_FX_EOF ? 0 : -1;
    }
    BodyReader in{reply.body};
    uint32_t count = 0;
    if (!in.u32(count))
        return fail(session, "the SFTP server sent a malformed reply"), -1;
    std::vector<SFTPListedEntry> read;
    for (uint32_t i = 0; i < count; ++i)
    {
        const uint8_t* name = nullptr;
        const uint8_t* long_name = nullptr;
        uint32_t name_length = 0;
        uint32_t long_name_length = 0;
        if (!in.string(name, name_length) || !in.string(long_name, long_name_length))
            return fail(session, "the SFTP server sent a malformed reply"), -1;
        const std::unique_ptr<sftp_attributes_struct, decltype(&std::free)> attributes{
            read_attributes(in), &std::free};
        if (!attributes)
            return fail(session, "the SFTP server sent a malformed reply"), -1;
        read.push_back({std::string{reinterpret_cast<const char*>(name), name_length},
                        attributes->type,
                        (attributes->flags & SSH_FILEXFER_ATTR_PERMISSIONS)
                            ? std::optional<uint32_t>{attributes->permissions & 07777}
                            : std::nullopt});
    }
    entries.insert(entries.end(), std::make_move_iterator(read.begin()),
                   std::make_move_iterator(read.end()));
    return 1;
}

int posix_rename(sftp_session sftp, const char* original, const char* target)
{
    if (!sftp || !original || !target)
        return SSH_ERROR;
    if (!::sftp_extension_supported(sftp, posix_rename_extension, "1"))
        return ::sftp_rename(sftp, original, target);

    auto& session = session_of(sftp);
    const auto id = next_id(sftp);
    Request request{SSH_FXP_EXTENDED, id};
    put_string(request.fields(), posix_rename_extension);
    put_string(request.fields(), original);
    put_string(request.fields(), target);
    return send(sftp, session, request, id) && succeeded(sftp, session, id) ? SSH_OK : SSH_ERROR;
}

sftp_limits_t limits(sftp_session sftp)
{
    if (!sftp)
        return nullptr;
    auto& session = session_of(sftp);
    if (!session.limits)
    {
        // The lengths that libssh 0.11 assumes for a server that announces no limits.
        sftp_limits_struct found{34000, 32768, 32768, 0};
        const auto id = next_id(sftp);
        Request request{SSH_FXP_EXTENDED, id};
        put_string(request.fields(), limits_extension);
        Reply reply;
        if (::sftp_extension_supported(sftp, limits_extension, "1") &&
            send(sftp, session, request, id) && await(sftp, session, id, reply))
        {
            BodyReader in{reply.body};
            sftp_limits_struct announced{};
            if (reply.type == SSH_FXP_EXTENDED_REPLY && in.u64(announced.max_packet_length) &&
                in.u64(announced.max_read_length) && in.u64(announced.max_write_length) &&
                in.u64(announced.max_open_handles))
            {
                // A zero is a limit the server does not state.
                for (auto member :
                     {&sftp_limits_struct::max_packet_length, &sftp_limits_struct::max_read_length,
                      &sftp_limits_struct::max_write_length, &sftp_limits_struct::max_open_handles})
                    if (announced.*member != 0)
                        found.*member = announced.*member;
            }
            else if (reply.type == SSH_FXP_STATUS)
                status_of(sftp, session, reply);
        }
        session.limits = found;
    }
    return new (std::nothrow) sftp_limits_struct{*session.limits};
}

std::string last_error(sftp_session sftp)
{
    return sftp ? session_of(sftp).error : std::string{};
}

void forget(sftp_session sftp)
{
    const std::lock_guard lock{sessions_mutex};
    sessions.erase(sftp);
}
} // namespace kestrovia::sftp_requests
#endif
