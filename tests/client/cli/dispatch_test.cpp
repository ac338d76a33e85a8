/*
 * Drives cmd::dispatch() through a real gRPC channel, against a local server or a target that does
 * not answer. The handlers set on the fake service play the daemon. Replies travel through the
 * reply handler as they arrive; then the success handler gets the last reply, or the failure
 * handler gets the status, and that handler's value becomes the result. Two kinds of status are
 * reworded on the way: an unreachable daemon, and a method the daemon does not know when the
 * status has no message of its own.
 */
#include "mocks/fake_rpc_service.h"
#include "support/rpc_test_server.h"
#include "support/temp_dir.h"

#include <kestrovia/client/cli/dispatch.h>
#include <kestrovia/utils/unique_fd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrovia;
using kestrovia::test::FakeRpcService;
using testing::ElementsAre;

namespace
{
class DispatchTest : public testing::Test
{
protected:
    // The server is built on the service and the stub comes from the server, so this order both
    // creates and destroys them correctly. Tests may still set the service's handlers after the
    // server exists.
    FakeRpcService service;
    test::RpcTestServer server{service};
    std::unique_ptr<Rpc::StubInterface> stub = server.stub();
    std::ostringstream err;
};

TEST_F(DispatchTest, StreamsEveryReplyThenHandsTheLastOneToTheSuccessHandler)
{
    service.on_list = [](grpc::ServerReaderWriter<ListReply, ListRequest>* stream)
    {
        // Reading the request first proves that dispatch() sent it, with its fields, before
        // waiting for replies.
        ListRequest request;
        EXPECT_TRUE(stream->Read(&request));
        EXPECT_EQ(request.verbosity_level(), 3);
        for (int i = 1; i <= 3; ++i)
        {
            ListReply reply;
            // The middle reply leaves no trace in the expected log text, yet it still reaches the
            // reply handler: seen lists i2.
            reply.set_log_line(i == 2 ? "" : "line " + std::to_string(i) + "\n");
            reply.mutable_instance_list()->add_instances()->set_name("i" + std::to_string(i));
            stream->Write(reply);
        }
        return grpc::Status::OK;
    };

    ListRequest request;
    request.set_verbosity_level(3);
    std::vector<std::string> seen;
    const auto result = cmd::dispatch(
        *stub, &Rpc::StubInterface::list, request,
        [&](const ListReply& last)
        {
            // The name i3 belongs to the third and last reply, so the success handler does not see
            // the first one or a merged one.
            EXPECT_EQ(last.instance_list().instances(0).name(), "i3");
            return ReturnCode::Ok;
        },
        [](const grpc::Status&) { return ReturnCode::CommandFail; },
        [&](ListReply& reply)
        {
            // The reply handler is free to do more than log; log_line_writer() returns a callable
            // that can be used inside another.
            seen.push_back(reply.instance_list().instances(0).name());
            cmd::log_line_writer(err)(reply);
        });

    EXPECT_EQ(result, ReturnCodeVariant{ReturnCode::Ok});
    EXPECT_THAT(seen, ElementsAre("i1", "i2", "i3"));
    EXPECT_EQ(err.str(), "line 1\nline 3\n");
}

TEST_F(DispatchTest, SuccessWithoutRepliesGetsAnEmptyReply)
{
    service.on_list = FakeRpcService::replies<ListReply, ListRequest>({});
    // With no reply to pass on, the success handler still runs and gets a message in which no
    // field is set, which is why its serialized size is 0. Handlers therefore need no null check.
    const auto result = cmd::dispatch(
        *stub, &Rpc::StubInterface::list, ListRequest{},
        [](const ListReply& reply)
        { return reply.ByteSizeLong() == 0 ? ReturnCode::Ok : ReturnCode::CommandFail; },
        [](const grpc::Status&) { return ReturnCode::CommandFail; }, cmd::log_line_writer(err));
    EXPECT_EQ(result, ReturnCodeVariant{ReturnCode::Ok});
}

TEST_F(DispatchTest, TheDaemonsFailureReachesTheFailureHandlerUnchangedWithTheLastReply)
{
    // Each string becomes the log line of one reply, and the status follows after them.
    service.on_list = FakeRpcService::replies<ListReply, ListRequest>(
        {"one\n", "two\n"}, {grpc::StatusCode::INVALID_ARGUMENT, "bad name", "the details"});

    // A failure handler may take the last reply as a second argument, as here, or the status
    // alone, as in the other tests. The two handlers may also return different types, because the
    // result is a variant of both.
    const auto result = cmd::dispatch(
        *stub, &Rpc::StubInterface::list, ListRequest{},
        [](const ListReply&) { return ReturnCode::Ok; },
        [](const grpc::Status& status, const ListReply& last)
        {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
            EXPECT_EQ(status.error_message(), "bad name");
            EXPECT_EQ(status.error_details(), "the details");
            EXPECT_EQ(last.log_line(), "two\n");
            return VMReturnCode{9};
        },
        cmd::log_line_writer(err));

    EXPECT_EQ(result, ReturnCodeVariant{VMReturnCode{9}});
    EXPECT_EQ(err.str(), "one\ntwo\n");
}

// A daemon older than the client has no such method: gRPC answers UNIMPLEMENTED without a
// message, as the generated service does for each method it is not given.
TEST(DispatchOlderDaemon, AMethodTheDaemonLacksIsExplainedAndAMessageOfItsOwnKept)
{
    // The generated service without overrides plays the older daemon. The fake one also lacks a
    // zones handler but answers with a message of its own, so the pair shows that only a missing
    // message is replaced.
    Rpc::Service older;
    test::RpcTestServer older_server{older};
    FakeRpcService fake;
    test::RpcTestServer fake_server{fake};

    struct Case
    {
        // The cases refer to the servers above and do not own them.
        const test::RpcTestServer& server;
        std::string message;
    };
    for (const auto& [server, message] :
         {Case{older_server,
               "kestroviad does not know this request: it may be older than this client"},
          Case{fake_server, "not in this test"}})
    {
        const auto stub = server.stub();
        // A default status is OK, so if the failure handler never ran, the checks after the call
        // would notice.
        grpc::Status seen;
        const auto result = cmd::dispatch(
            *stub, &Rpc::StubInterface::zones, ZonesRequest{},
            [](const ZonesReply&) { return ReturnCode::Ok; },
            [&](const grpc::Status& status)
            {
                seen = status;
                return return_code_for(status.error_code());
            },
            [](const ZonesReply&) {});
        EXPECT_EQ(result, ReturnCodeVariant{ReturnCode::CommandFail});
        EXPECT_EQ(seen.error_code(), grpc::StatusCode::UNIMPLEMENTED);
        EXPECT_EQ(seen.error_message(), message);
    }
}

TEST_F(DispatchTest, AReplyHandlerCanAnswerOnTheSameStream)
{
    // The handler reads twice: the original request, then the answer sent by the reply handler.
    // This works only if dispatch() leaves the sending side open while replies are handled; closed
    // earlier, the second read would fail and the call would end as ABORTED.
    service.on_zones = [](grpc::ServerReaderWriter<ZonesReply, ZonesRequest>* stream)
    {
        ZonesRequest request;
        stream->Read(&request);
        stream->Write(ZonesReply{});
        // The client's answer to the first reply.
        if (!stream->Read(&request) || request.verbosity_level() != 4)
            return grpc::Status{grpc::StatusCode::ABORTED, "no answer"};
        return grpc::Status::OK;
    };

    const auto result = cmd::dispatch(
        *stub, &Rpc::StubInterface::zones, ZonesRequest{},
        [](const ZonesReply&) { return ReturnCode::Ok; },
        [](const grpc::Status&) { return ReturnCode::CommandFail; },
        [](ZonesReply&, grpc::ClientReaderWriterInterface<ZonesRequest, ZonesReply>* stream)
        {
            ZonesRequest answer;
            // The original request leaves the level at its default of 0, so 4 identifies the
            // answer.
            answer.set_verbosity_level(4);
            stream->Write(answer);
        });
    EXPECT_EQ(result, ReturnCodeVariant{ReturnCode::Ok});
}

// The first call receives warning, quoted, warning, other and shows all but the second warning.
// The zones call receives warning and quoted and shows only the latter, so the memory is shared
// between reply types and calls. It lasts as long as the process, so this test has to be the first
// in it to show the warning.
TEST_F(DispatchTest, TheDeprecatedDriverWarningShowsOncePerProcess)
{
    const std::string warning = "*** Warning! The hyperv driver is deprecated, please switch\n";
    const std::string quoted = "note: *** Warning! The hyperv driver is deprecated\n";
    service.on_list =
        FakeRpcService::replies<ListReply, ListRequest>({warning, quoted, warning, "other\n"});
    service.on_zones = FakeRpcService::replies<ZonesReply, ZonesRequest>({warning, quoted});

    // The generic parameter lets one handler serve both ListReply and ZonesReply.
    const auto succeed = [](const auto&) { return ReturnCode::Ok; };
    const auto fail = [](const grpc::Status&) { return ReturnCode::CommandFail; };
    cmd::dispatch(*stub, &Rpc::StubInterface::list, ListRequest{}, succeed, fail,
                  cmd::log_line_writer(err));
    cmd::dispatch(*stub, &Rpc::StubInterface::zones, ZonesRequest{}, succeed, fail,
                  cmd::log_line_writer(err));

    // Only a line that starts with the warning counts as one.
    EXPECT_EQ(err.str(), warning + quoted + "other\n" + quoted);
}

TEST(DispatchUnreachable, AStoppedDaemonIsExplainedAndKeepsTheUnreachableCode)
{
    test::TempDir dir;
    // The directory is new and nothing creates this file, so connecting to it must fail.
    const auto socket = (dir / "kestrovia.socket").string();
    // A port nothing listens on: this socket's own, closed after binding.
    int port = 0;
    {
        // Binding to port 0, left by the zeroed address, makes the kernel pick a free port, and
        // getsockname() reports which one. The inner scope closes the socket before the port is
        // used as a target.
        const utils::UniqueFd probe{::socket(AF_INET, SOCK_STREAM, 0)};
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // getsockname() reads this as the room available before it writes the real length, so it
        // must be set beforehand.
        socklen_t size = sizeof address;
        getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }

    struct Case
    {
        std::string target;
        std::string shown;
    };
    // The explanation names what the user can check: for a Unix target the path without its
    // "unix:" prefix, for TCP the whole address.
    for (const auto& [target, shown] :
         {Case{"unix:" + socket, socket},
          Case{"127.0.0.1:" + std::to_string(port), "127.0.0.1:" + std::to_string(port)}})
    {
        const auto stub =
            Rpc::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
        const auto result = cmd::dispatch(
            *stub, &Rpc::StubInterface::list, ListRequest{},
            [](const ListReply&) { return ReturnCode::Ok; },
            [&](const grpc::Status& status)
            {
                // Only the texts are replaced. The code stays UNAVAILABLE, and return_code_for()
                // turns that into DaemonFail.
                EXPECT_EQ(status.error_message(), "cannot connect to the kestrovia socket");
                EXPECT_EQ(status.error_details(),
                          "Please ensure kestroviad is running and '" + shown + "' is accessible");
                return return_code_for(status.error_code());
            },
            [](const ListReply&) {});
        EXPECT_EQ(result, ReturnCodeVariant{ReturnCode::DaemonFail}) << target;
    }
}

TEST(DispatchUnreachable, ASocketTheUserMayNotOpenIsExplainedAsSuch)
{
    test::TempDir dir;
    const auto path = (dir / "kestrovia.socket").string();
    // A socket that really listens, so that its owner can connect and file permissions are the
    // only obstacle for another account.
    const utils::UniqueFd listener{::socket(AF_UNIX, SOCK_STREAM, 0)};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() adds no terminator. Leaving the last byte alone lets the zeroed address supply it.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.get(), 1), 0);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // Other accounts must be able to pass through the directory, so that the refusal comes from
    // the socket's own mode of 0600.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

    const grpc::Status unavailable{grpc::StatusCode::UNAVAILABLE, "failed to connect"};
    // The owner is not refused, so the general text is used even though the status passed in is
    // the same as in the child.
    EXPECT_EQ(cmd::detail::explain_unavailable(unavailable, "unix:" + path).error_message(),
              "cannot connect to the kestrovia socket");

    // As another account (root opens any socket), in a child of its own.
    int pipe_fds[2];
    // Checks made in the child would not be counted in this process, so the child sends its result
    // back as text.
    ASSERT_EQ(pipe(pipe_fds), 0);
    const auto child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        close(pipe_fds[0]);
        // The group changes first, because after giving up the user id the process may no longer
        // change its group. If either change is refused, exit code 2 makes the parent's check on
        // the exit status fail.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const auto status = cmd::detail::explain_unavailable(unavailable, "unix:" + path);
        const auto text = status.error_message() + "|" + status.error_details() + "|" +
                          std::to_string(status.error_code());
        [[maybe_unused]] auto written = write(pipe_fds[1], text.data(), text.size());
        // _exit() skips destructors and exit handlers, so the child does not clean up the
        // temporary directory the parent still uses or go on to run further tests.
        _exit(0);
    }
    // The parent must close its own write end: read() reports the end of the data only once no
    // writer is left, and the loop below would otherwise wait forever.
    close(pipe_fds[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The trailing 14 is the numeric value of UNAVAILABLE, so a denied socket also changes the
    // texts and not the code.
    EXPECT_EQ(text, "kestrovia socket access denied|Please check that you have read/write "
                    "permissions to '" +
                        path + "'|14");
}
} // namespace
