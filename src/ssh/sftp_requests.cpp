#include "sftp_requests.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#if LIBSSH_VERSION_INT < SSH_VERSION_INT(0, 11, 0)
struct sftp_aio_struct
{
    sftp_file file;
    uint32_t id;
    size_t length;
};

namespace kestrovia::sftp_requests
{
namespace
{
// Far more than any reply to the requests made here: a longer one is taken for a broken stream.
constexpr uint32_t max_reply_length = 16u << 20;
constexpr auto posix_rename_extension = "posix-rename@openssh.com";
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

// Sends one request, `trailing` bytes after its fields; a request sent in part breaks the stream.
bool send(sftp_session sftp, Session& session, Request& request, uint32_t id,
          const void* trailing = nullptr, size_t trailing_length = 0)
{
    if (session.broken)
        return false;
    const auto& head = request.finish(trailing_length);
    if (!write_all(sftp->channel, head.data(), head.size()) ||
        (trailing_length > 0 && !write_all(sftp->channel, trailing, trailing_length)))
        return fail(session, connection_error(sftp), true);
    session.outstanding.insert(id);
    return true;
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
    *aio = new sftp_aio_struct{file, id, length};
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
    *aio = new sftp_aio_struct{file, id, 0};
    return 0;
}

ssize_t wait_write(sftp_aio* aio)
{
    if (!aio || !*aio)
        return SSH_ERROR;
    const std::unique_ptr<sftp_aio_struct> request{std::exchange(*aio, nullptr)};
    auto* sftp = request->file->sftp;
    return succeeded(sftp, session_of(sftp), request->id) ? static_cast<ssize_t>(request->length)
                                                          : SSH_ERROR;
}

void free_aio(sftp_aio aio)
{
    const std::unique_ptr<sftp_aio_struct> request{aio};
    if (!request)
        return;
    auto& session = session_of(request->file->sftp);
    if (!session.early.erase(request->id) && session.outstanding.count(request->id))
        session.abandoned.insert(request->id);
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
