// An SftpServer on a real SSH connection over a socket pair, with real libssh on both ends: the
// test plays the instance (a libssh server that accepts the exec of sshfs) and sshfs itself,
// writing raw SFTP packets on the exec channel and reading the server's answers as they go out.
//
//     SftpWire wire{folder};
//     const auto reply = wire.call(SSH_FXP_OPEN, str("file") + u32(SSH_FXF_READ) + attrs());
//     EXPECT_EQ(reply.type, SSH_FXP_HANDLE);
#pragma once

#include <kestrovia/ssh/plain_ssh_process.h>
#include <kestrovia/ssh/ssh_session.h>
#include <kestrovia/sshfs_mount/sftp_server.h>

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <libssh/sftp.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrovia::test
{
// Encoders of the protocol's fields.
inline std::string u32(uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
    return bytes;
}
inline std::string u64(uint64_t value)
{
    return u32(static_cast<uint32_t>(value >> 32)) + u32(static_cast<uint32_t>(value));
}
inline std::string str(const std::string& text)
{
    return u32(static_cast<uint32_t>(text.size())) + text;
}
// An attribute block: none, or the permissions alone.
inline std::string attrs(std::optional<uint32_t> permissions = std::nullopt)
{
    return permissions ? u32(SSH_FILEXFER_ATTR_PERMISSIONS) + u32(*permissions) : u32(0);
}

// One packet from the server.
struct WirePacket
{
    uint8_t type{0};
    uint32_t id{0};
    std::string body; // after the id

    uint32_t u32_at(std::size_t offset) const
    {
        uint32_t value = 0;
        for (std::size_t i = 0; i < 4 && offset + i < body.size(); ++i)
            value = (value << 8) | static_cast<uint8_t>(body[offset + i]);
        return value;
    }
    std::string str_at(std::size_t offset) const
    {
        const auto length = u32_at(offset);
        return offset + 4 <= body.size() ? body.substr(offset + 4, length) : std::string{};
    }
    // SSH_FXP_STATUS: the code and its message.
    uint32_t status() const { return type == SSH_FXP_STATUS ? u32_at(0) : ~0u; }
    std::string message() const { return type == SSH_FXP_STATUS ? str_at(4) : std::string{}; }
    // SSH_FXP_HANDLE's handle, SSH_FXP_DATA's bytes, the first name of SSH_FXP_NAME.
    std::string handle() const { return str_at(0); }
    std::string data() const { return str_at(0); }
    std::string first_name() const { return type == SSH_FXP_NAME ? str_at(4) : std::string{}; }
    // Every file name of SSH_FXP_NAME, in order.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        if (type != SSH_FXP_NAME)
            return found;
        std::size_t at = 4;
        for (uint32_t i = 0; i < u32_at(0) && at < body.size(); ++i)
        {
            found.push_back(str_at(at));
            at += 4 + u32_at(at); // file name
            at += 4 + u32_at(at); // long name
            at = attributes_end(at);
        }
        return found;
    }
    // SSH_FXP_ATTRS's size, when the attributes carry one.
    uint64_t size() const
    {
        return type == SSH_FXP_ATTRS && (u32_at(0) & SSH_FILEXFER_ATTR_SIZE)
                   ? (uint64_t{u32_at(4)} << 32) | u32_at(8)
                   : ~uint64_t{0};
    }
    // SSH_FXP_ATTRS's permissions, when the attributes carry them after size, ids and times.
    uint32_t permissions() const { return type == SSH_FXP_ATTRS ? u32_at(4 + 8 + 8) : 0; }

private:
    // Where an attribute block that begins at `at` ends.
    std::size_t attributes_end(std::size_t at) const
    {
        const auto flags = u32_at(at);
        at += 4;
        if (flags & SSH_FILEXFER_ATTR_SIZE)
            at += 8;
        if (flags & SSH_FILEXFER_ATTR_UIDGID)
            at += 8;
        if (flags & SSH_FILEXFER_ATTR_PERMISSIONS)
            at += 4;
        if (flags & SSH_FILEXFER_ATTR_ACMODTIME)
            at += 8;
        if (flags & SSH_FILEXFER_ATTR_EXTENDED)
        {
            const auto count = u32_at(at);
            at += 4;
            for (uint32_t i = 0; i < count && at < body.size(); ++i)
            {
                at += 4 + u32_at(at);
                at += 4 + u32_at(at);
            }
        }
        return at;
    }
};

class SftpWire
{
public:
    // Serves `source` with the test user's own identifiers mapped to the instance user's; with
    // `identity`, the server touches the files with that user's rights (its file-system uid and
    // gid), as a server run by that user would.
    // With `over_tcp`, the two sides meet over a TCP connection on the loopback, as the server
    // and a guest's SSH server do, rather than over a socket pair.
    explicit SftpWire(const std::filesystem::path& source,
                      std::optional<std::pair<uid_t, gid_t>> identity = std::nullopt,
                      bool over_tcp = false)
        : identity{identity}
    {
        int fds[2];
        if (over_tcp)
            loopback_pair(fds);
        else if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error{"socketpair"};
        instance_fd = fds[0];
        server_fd = fds[1];

        std::thread instance_side{[this] { play_instance(); }};
        try
        {
            auto session = std::make_unique<WireSession>(server_fd);
            const id_mappings uids{{static_cast<int>(::geteuid()), -1}};
            const id_mappings gids{{static_cast<int>(::getegid()), -1}};
            server =
                std::make_unique<SftpServer>(std::move(session), source.string(), "/home/user/mnt",
                                             gids, uids, 1000, 1000, "sshfs -o slave");
        }
        catch (...)
        {
            ::shutdown(instance_fd, SHUT_RDWR);
            instance_side.join();
            throw;
        }
        instance_side.join();
        if (!instance_ready)
            throw std::runtime_error{"the instance side did not come up: " + instance_error};
        runner = std::thread{[this] { run(); }};
    }

    ~SftpWire()
    {
        if (server)
            server->stop();
        if (runner.joinable())
            runner.join();
        server.reset();
        if (channel)
            ssh_channel_free(channel);
        if (instance)
            ssh_free(instance);
        else
            ::close(instance_fd);
        if (bind)
            ssh_bind_free(bind);
    }

    SftpWire(const SftpWire&) = delete;
    SftpWire& operator=(const SftpWire&) = delete;

    // Sends one packet of `type` whose fields after the id are `fields`; returns its id.
    uint32_t send(uint8_t type, const std::string& fields)
    {
        const auto id = ++last_id;
        send_raw(u32(static_cast<uint32_t>(1 + 4 + fields.size())) + static_cast<char>(type) +
                 u32(id) + fields);
        return id;
    }
    void send_raw(const std::string& bytes)
    {
        if (ssh_channel_write(channel, bytes.data(), static_cast<uint32_t>(bytes.size())) !=
            static_cast<int>(bytes.size()))
            throw std::runtime_error{"the channel took less than was sent"};
    }

    // The next packet from the server; nothing when none comes within the limit or the
    // channel ends.
    std::optional<WirePacket> receive(std::chrono::milliseconds limit = std::chrono::seconds{10})
    {
        std::string header;
        if (!read_exactly(header, 4, limit))
            return std::nullopt;
        const auto length = WirePacket{0, 0, header}.u32_at(0);
        std::string rest;
        if (length < 5 || !read_exactly(rest, length, limit))
            return std::nullopt;
        WirePacket packet;
        packet.type = static_cast<uint8_t>(rest[0]);
        packet.id = WirePacket{0, 0, rest.substr(1, 4)}.u32_at(0);
        packet.body = rest.substr(5);
        return packet;
    }

    // One request and its answer, which must carry the request's id.
    WirePacket call(uint8_t type, const std::string& fields)
    {
        const auto id = send(type, fields);
        const auto reply = receive();
        if (!reply)
            throw std::runtime_error{"no answer to a request of type " + std::to_string(type)};
        EXPECT_EQ(reply->id, id) << "the answer to request " << id;
        return *reply;
    }

    // How often sshfs was started on the connection: a second start means the server gave up
    // the session and started again.
    int sshfs_starts() const { return exec_requests; }

    // The server's end of the connection.
    int server_socket() const { return server_fd; }

private:
    // Two ends of a TCP connection on 127.0.0.1: the instance's first, the server's second.
    static void loopback_pair(int fds[2])
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* const named = reinterpret_cast<sockaddr*>(&address);
        fds[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool made = listener >= 0 && fds[1] >= 0 && ::bind(listener, named, length) == 0 &&
                          ::listen(listener, 1) == 0 &&
                          ::getsockname(listener, named, &length) == 0 &&
                          ::connect(fds[1], named, length) == 0;
        fds[0] = made ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        if (listener >= 0)
            ::close(listener);
        if (fds[0] < 0)
        {
            if (fds[1] >= 0)
                ::close(fds[1]);
            throw std::runtime_error{"no loopback connection"};
        }
    }

    // The mount server's side of the connection: a libssh client over one end of the pair.
    class WireSession : public SSHSession
    {
    public:
        explicit WireSession(int fd) : session{ssh_new()}
        {
            ssh_options_set(session, SSH_OPTIONS_FD, &fd);
            ssh_options_set(session, SSH_OPTIONS_HOST, "instance");
            ssh_options_set(session, SSH_OPTIONS_USER, "user");
            if (ssh_connect(session) != SSH_OK)
                throw std::runtime_error{std::string{"connect: "} + ssh_get_error(session)};
            if (ssh_userauth_none(session, nullptr) != SSH_AUTH_SUCCESS)
                throw std::runtime_error{std::string{"auth: "} + ssh_get_error(session)};
        }
        ~WireSession() override { ssh_free(session); }

        std::unique_ptr<SSHProcess> exec(const std::string& cmd, bool) override
        {
            return std::make_unique<PlainSSHProcess>(session, cmd, std::unique_lock{mutex});
        }
        bool is_connected() const override { return ssh_is_connected(session) != 0; }
        bool is_empty() const override { return false; }
        ssh_session native_handle() override { return session; }
        void shutdown_socket() override { ::shutdown(ssh_get_fd(session), SHUT_RDWR); }

    private:
        ssh_session session;
        std::mutex mutex;
    };

    void play_instance()
    {
        bind = ssh_bind_new();
        ssh_key key{nullptr};
        if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK ||
            ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK)
        {
            instance_error = "no host key";
            return;
        }
        instance = ssh_new();
        if (ssh_bind_accept_fd(bind, instance, instance_fd) != SSH_OK ||
            ssh_handle_key_exchange(instance) != SSH_OK)
        {
            instance_error = ssh_get_error(instance);
            return;
        }
        ssh_set_auth_methods(instance, SSH_AUTH_METHOD_NONE);

        // Everybody may log in; sshfs's exec is accepted and its handshake made.
        while (!channel || exec_requests == 0)
        {
            auto* message = ssh_message_get(instance);
            if (!message)
            {
                instance_error = ssh_get_error(instance);
                return;
            }
            const auto type = ssh_message_type(message);
            const auto subtype = ssh_message_subtype(message);
            if (type == SSH_REQUEST_AUTH)
                ssh_message_auth_reply_success(message, 0);
            else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION)
                channel = ssh_message_channel_request_open_reply_accept(message);
            else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_EXEC)
            {
                ++exec_requests;
                ssh_message_channel_request_reply_success(message);
            }
            else
                ssh_message_reply_default(message);
            ssh_message_free(message);
        }

        send_raw(u32(5) + static_cast<char>(SSH_FXP_INIT) + u32(3));
        const auto version = receive();
        if (!version || version->type != SSH_FXP_VERSION)
        {
            instance_error = "no SSH_FXP_VERSION";
            return;
        }
        instance_ready = true;
    }

    void run()
    {
        if (identity)
        {
            ::setfsgid(identity->second);
            ::setfsuid(identity->first);
        }
        try
        {
            server->run();
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << "the server's loop failed: " << e.what();
        }
    }

    bool read_exactly(std::string& into, std::size_t count, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        into.clear();
        char buffer[65536];
        while (into.size() < count)
        {
            if (pending.empty())
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return false;
                const int got = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0,
                                                         static_cast<int>(left.count()));
                if (got < 0 || (got == 0 && ssh_channel_is_eof(channel)))
                    return false;
                pending.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            const auto take = std::min(count - into.size(), pending.size());
            into.append(pending, 0, take);
            pending.erase(0, take);
        }
        return true;
    }

    int instance_fd{-1};
    int server_fd{-1};
    ssh_bind bind{nullptr};
    ssh_session instance{nullptr};
    ssh_channel channel{nullptr};
    int exec_requests{0};
    bool instance_ready{false};
    std::string instance_error;
    std::string pending;
    uint32_t last_id{0};
    std::optional<std::pair<uid_t, gid_t>> identity;
    std::unique_ptr<SftpServer> server;
    std::thread runner;
};
} // namespace kestrovia::test
