// An SftpServer over the Libssh seam, serving a real temporary folder: requests are built as libssh
// would decode them, and every reply the server sends is recorded instead of going on the wire.
//
//     SftpServerTest: source() is the shared folder, outside() a folder beside it.
//     auto reply = request(Request{SSH_FXP_STAT}.path(source() / "file"));
//     EXPECT_EQ(reply.status, SSH_FX_NO_SUCH_FILE);
#pragma once

#include "mocks/mock_libssh.h"
#include "mocks/mock_ssh_session.h"
#include "support/replaced_singleton.h"
#include "support/sftp_answers.h"
#include "support/temp_dir.h"

#include <kestrovia/sshfs_mount/sftp_server.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kestrovia::test
{
// One request as libssh's server decodes it. The message's strings are the message's own.
class Request
{
public:
    explicit Request(uint8_t type) { msg.type = type; }
    ~Request()
    {
        std::free(msg.filename);
        std::free(msg.str_data);
        std::free(msg.submessage);
        if (msg.handle)
            ::ssh_string_free(msg.handle);
        if (msg.data)
            ::ssh_string_free(msg.data);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    Request(Request&& other) noexcept : msg{other.msg}, attributes{other.attributes}
    {
        other.msg = {};
        if (msg.attr)
            msg.attr = &attributes;
    }

    Request&& path(const std::filesystem::path& name) &&
    {
        std::free(msg.filename);
        msg.filename = ::strdup(name.c_str());
        return std::move(*this);
    }
    // The second path of a rename, a link or an extension, or the bytes of a write.
    Request&& data(const std::string& bytes) &&
    {
        msg.data = ::ssh_string_new(bytes.size());
        ::ssh_string_fill(msg.data, bytes.data(), bytes.size());
        msg.str_data = ::strndup(bytes.data(), bytes.size());
        return std::move(*this);
    }
    Request&& flags(uint32_t value) &&
    {
        msg.flags = value;
        return std::move(*this);
    }
    Request&& attr(const sftp_attributes_struct& value) &&
    {
        attributes = value;
        msg.attr = &attributes;
        return std::move(*this);
    }
    // A handle as the server gave it: bytes, NULs and all.
    Request&& handle(const std::string& bytes) &&
    {
        msg.handle = ::ssh_string_new(bytes.size());
        ::ssh_string_fill(msg.handle, bytes.data(), bytes.size());
        return std::move(*this);
    }
    Request&& offset(uint64_t value) &&
    {
        msg.offset = value;
        return std::move(*this);
    }
    Request&& length(uint32_t value) &&
    {
        msg.len = value;
        return std::move(*this);
    }
    Request&& extension(const std::string& name) &&
    {
        msg.submessage = ::strdup(name.c_str());
        return std::move(*this);
    }

    sftp_client_message get() { return &msg; }

private:
    sftp_client_message_struct msg{};
    sftp_attributes_struct attributes{};
};

inline sftp_attributes_struct permissions_attr(uint32_t mode)
{
    sftp_attributes_struct attr{};
    attr.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
    attr.permissions = mode;
    return attr;
}

// What the server answered to one request.
struct Reply
{
    enum class Kind
    {
        none,
        status,
        attrs,
        data,
        handle,
        name,
        names
    };
    struct Name
    {
        std::string file_name;
        std::string long_name;
        sftp_attributes_struct attr{};
    };

    Kind kind{Kind::none};
    uint32_t status{~0u};
    std::string message;
    sftp_attributes_struct attr{};
    std::string data; // bytes of DATA, the handle of HANDLE
    std::vector<Name> names;
};

class SftpServerTest : public ::testing::Test
{
public:
    const std::filesystem::path& source() const { return source_dir; }
    const std::filesystem::path& outside() const { return outside_dir; }

protected:
    // The sshfs command line the tests' server starts with.
    static constexpr auto exec_line = "sshfs -o slave";
    static constexpr auto target = "/home/user/mnt";

    SftpServerTest()
    {
        std::filesystem::create_directories(source());
        std::filesystem::create_directories(outside());
        script_wire();
    }

    // Builds the server as sftp_mountd does, over a scripted session and sshfs process.
    void make_server(const id_mappings& uids, const id_mappings& gids, int default_uid = 1000,
                     int default_gid = 1000)
    {
        server = std::make_unique<SftpServer>(make_session(), source().string(), target, gids, uids,
                                              default_uid, default_gid, exec_line);
    }

    // A session whose commands are recorded in `executed` and run as `on_start` says.
    std::unique_ptr<SSHSession> make_session()
    {
        auto made = std::make_unique<testing::NiceMock<MockSSHSession>>();
        session = made.get();
        ON_CALL(*made, native_handle).WillByDefault(testing::Return(fake_session()));
        ON_CALL(*made, shutdown_socket).WillByDefault([this] { ++shutdowns; });
        ON_CALL(*made, exec)
            .WillByDefault([this](const std::string& command, bool)
                           { return start_process(command); });
        return made;
    }

    // The maps under which every file of this test's user is served.
    void make_server_for_own_files()
    {
        make_server({{static_cast<int>(::geteuid()), -1}}, {{static_cast<int>(::getegid()), -1}});
    }

    Reply request(Request&& req)
    {
        replies.clear();
        pending_names.clear();
        const int result = server->process_message(req.get());
        EXPECT_EQ(result, 0);
        EXPECT_EQ(replies.size(), 1u) << "one request, one reply";
        return replies.empty() ? Reply{} : replies.back();
    }

    // Opens a file and returns its handle, failing the test when no handle comes back.
    std::string open(const std::filesystem::path& path, uint32_t flags,
                     std::optional<uint32_t> mode = std::nullopt)
    {
        const auto reply = mode ? request(Request{SSH_FXP_OPEN}.path(path).flags(flags).attr(
                                      permissions_attr(*mode)))
                                : request(Request{SSH_FXP_OPEN}.path(path).flags(flags));
        EXPECT_EQ(reply.kind, Reply::Kind::handle)
            << "status " << reply.status << " " << reply.message;
        return reply.data;
    }

    std::string opendir(const std::filesystem::path& path)
    {
        const auto reply = request(Request{SSH_FXP_OPENDIR}.path(path));
        EXPECT_EQ(reply.kind, Reply::Kind::handle)
            << "status " << reply.status << " " << reply.message;
        return reply.data;
    }

    uint32_t status_of(Request&& req)
    {
        const auto reply = request(std::move(req));
        EXPECT_EQ(reply.kind, Reply::Kind::status);
        return reply.status;
    }

    static sftp_session fake_sftp() { return reinterpret_cast<sftp_session>(0x5f7); }
    static ssh_session fake_session() { return reinterpret_cast<ssh_session>(0x55); }
    static ssh_channel fake_channel() { return reinterpret_cast<ssh_channel>(0xc4a); }

    // Every command the server ran in the instance, in order, with its process.
    struct Started
    {
        std::string command;
        testing::NiceMock<MockSSHProcess>* process;
    };
    std::vector<Started> executed;
    // What a newly started process does; the default is an sshfs that keeps running.
    std::function<void(testing::NiceMock<MockSSHProcess>&, const std::string&)> on_start;

    ReplacedSingleton<Libssh, MockLibssh> libssh;
    testing::NiceMock<MockSSHSession>* session{nullptr};
    std::unique_ptr<SftpServer> server;
    std::vector<Reply> replies;
    // What reached the channel and makes no whole packet yet, and the size of every write there.
    SftpAnswerStream answer_stream;
    std::string written;
    std::vector<uint32_t> channel_writes;
    int shutdowns{0};

private:
    std::unique_ptr<SSHProcess> start_process(const std::string& command)
    {
        auto process = std::make_unique<testing::NiceMock<MockSSHProcess>>();
        ON_CALL(*process, native_channel).WillByDefault(testing::Return(fake_channel()));
        ON_CALL(*process, exit_status_known).WillByDefault(testing::Return(false));
        ON_CALL(*process, exit_status)
            .WillByDefault(testing::Throw(SSHProcessTimeoutException{command, {}}));
        ON_CALL(*process, command).WillByDefault(testing::ReturnRefOfCopy(command));
        if (on_start)
            on_start(*process, command);
        executed.push_back({command, process.get()});
        return process;
    }

    void script_wire()
    {
        using testing::_;
        ON_CALL(*libssh, sftp_server_new).WillByDefault(testing::Return(fake_sftp()));
        ON_CALL(*libssh, sftp_server_init).WillByDefault(testing::Return(0));
        ON_CALL(*libssh, sftp_server_free).WillByDefault([](sftp_session) {});
        ON_CALL(*libssh, sftp_client_message_free).WillByDefault([](sftp_client_message) {});
        ON_CALL(*libssh, ssh_send_keepalive).WillByDefault(testing::Return(0));
        ON_CALL(*libssh, ssh_get_error).WillByDefault(testing::Return(""));
        // The scripted session has no socket whose answers could be held together.
        ON_CALL(*libssh, ssh_get_fd).WillByDefault(testing::Return(-1));
        // Nothing more has come from sshfs, unless a test says otherwise.
        ON_CALL(*libssh, ssh_channel_poll_timeout).WillByDefault(testing::Return(0));

        // The server writes its answers to the channel itself, all but the lists of names.
        ON_CALL(*libssh, ssh_channel_write)
            .WillByDefault(
                [this](ssh_channel channel, const void* data, uint32_t length)
                {
                    EXPECT_EQ(channel, fake_channel());
                    channel_writes.push_back(length);
                    for (const auto& answer : answer_stream.take(data, length))
                    {
                        Reply reply;
                        reply.kind = answer.type == SSH_FXP_STATUS   ? Reply::Kind::status
                                     : answer.type == SSH_FXP_ATTRS  ? Reply::Kind::attrs
                                     : answer.type == SSH_FXP_HANDLE ? Reply::Kind::handle
                                                                     : Reply::Kind::data;
                        reply.status = answer.status;
                        reply.message = answer.message;
                        reply.attr = answer.attr;
                        reply.data = answer.data;
                        replies.push_back(reply);
                    }
                    written = answer_stream.pending();
                    return static_cast<int>(length);
                });
        ON_CALL(*libssh, sftp_reply_name)
            .WillByDefault(
                [this](sftp_client_message, const char* name, sftp_attributes attr)
                {
                    Reply reply;
                    reply.kind = Reply::Kind::name;
                    reply.names.push_back({name, name, attr ? *attr : sftp_attributes_struct{}});
                    replies.push_back(reply);
                    return 0;
                });
        ON_CALL(*libssh, sftp_reply_names_add)
            .WillByDefault(
                [this](sftp_client_message, const char* file, const char* longname,
                       sftp_attributes attr)
                {
                    pending_names.push_back({file, longname, *attr});
                    return 0;
                });
        ON_CALL(*libssh, sftp_reply_names)
            .WillByDefault(
                [this](sftp_client_message)
                {
                    Reply reply;
                    reply.kind = Reply::Kind::names;
                    reply.names = std::move(pending_names);
                    pending_names.clear();
                    replies.push_back(reply);
                    return 0;
                });
    }

    TempDir dir;
    std::filesystem::path source_dir{dir / "data"};
    std::filesystem::path outside_dir{dir / "outside"};
    std::vector<Reply::Name> pending_names;
};
} // namespace kestrovia::test
