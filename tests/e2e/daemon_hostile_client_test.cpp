// The real daemon against a client of its own protocol that breaks the protocol's rules: bytes that
// are no request, a request cut short or larger than the daemon takes, requests after the first,
// calls left silent, cancelled or dropped with their connection half-way, and many at once. Each
// such call ends by itself with a clear status; the daemon goes on serving a client that keeps
// the rules, and keeps what it had.
#include "support/daemon_fixture.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrovia::test
{
namespace
{
using namespace std::chrono_literals;

// What one raw call got: its status, and how many answers came before it.
struct RawResult
{
    grpc::Status status;
    int answers{0};
};

// How a raw call behaves after it has sent its messages.
enum class Then
{
    finish,      // says it has written all, reads every answer and the status
    cancel,      // cancels the call
    stay_silent, // neither writes more nor says it has written all
};

std::chrono::system_clock::time_point deadline_in(std::chrono::seconds seconds)
{
    return std::chrono::system_clock::now() + seconds;
}

// One call of the method ("/kestrovia.Rpc/<name>") that writes the messages as they stand, bytes
// and all, then does what `then` says.
RawResult raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                   const std::vector<std::string>& messages, Then then = Then::finish,
                   std::chrono::seconds limit = 60s)
{
    grpc::GenericStub stub{channel};
    grpc::ClientContext context;
    context.set_deadline(deadline_in(limit));
    grpc::CompletionQueue queue;
    auto call = stub.PrepareCall(&context, method, &queue);

    void* tag = nullptr;
    bool ok = false;
    // Each step waits for its own tag: the steps are started one at a time.
    const auto step = [&](std::intptr_t id)
    {
        queue.Next(&tag, &ok);
        EXPECT_EQ(reinterpret_cast<std::intptr_t>(tag), id);
        return ok;
    };
    RawResult result;
    call->StartCall(reinterpret_cast<void*>(1));
    bool open = step(1);
    for (const auto& bytes : messages)
    {
        if (!open)
            break;
        grpc::Slice slice{bytes};
        grpc::ByteBuffer buffer{&slice, 1};
        call->Write(buffer, reinterpret_cast<void*>(2));
        open = step(2);
    }
    if (then == Then::cancel)
        context.TryCancel();
    if (open && then == Then::finish)
    {
        call->WritesDone(reinterpret_cast<void*>(3));
        step(3);
    }
    if (then != Then::stay_silent)
        for (grpc::ByteBuffer answer;;)
        {
            call->Read(&answer, reinterpret_cast<void*>(4));
            if (!step(4))
                break;
            ++result.answers;
        }
    call->Finish(&result.status, reinterpret_cast<void*>(5));
    step(5);
    queue.Shutdown();
    while (queue.Next(&tag, &ok))
    {
    }
    return result;
}

class DaemonHostileClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto first = daemon.run_client({"version"});
        ASSERT_EQ(first.exit_code, 0) << first.error << daemon.log_tail();
        pid = daemon.process_id();
        channel = daemon.channel(daemon.client_identity());
    }

    // The daemon that served the hostile calls still runs as the same process and serves the
    // client program, which it still knows, as it did before.
    void expect_serving_as_before() const
    {
        EXPECT_TRUE(daemon.running());
        EXPECT_EQ(daemon.process_id(), pid);
        EXPECT_EQ(::kill(pid, 0), 0) << daemon.log_tail();
        for (const auto& command : {"version", "list"})
        {
            const auto result = daemon.run_client({command});
            EXPECT_EQ(result.exit_code, 0) << command << ": " << result.error << daemon.log_tail();
        }
        const auto listed = daemon.run_client({"list", "--format", "json"});
        boost::system::error_code error;
        const auto document = boost::json::parse(listed.output, error);
        ASSERT_FALSE(error) << listed.output;
        EXPECT_TRUE(document.at("list").as_array().empty()) << listed.output;
    }

    // The methods of the service, by the names a call carries.
    static std::vector<std::string> methods()
    {
        std::vector<std::string> names;
        const auto* service = Rpc::service_full_name();
        const auto* descriptor =
            google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service);
        for (int index = 0; descriptor && index < descriptor->method_count(); ++index)
            names.push_back("/" + std::string{service} + "/" + descriptor->method(index)->name());
        return names;
    }

    DaemonFixture daemon;
    pid_t pid{-1};
    std::shared_ptr<grpc::Channel> channel;
};

TEST_F(DaemonHostileClient, everyMethodRefusesBytesThatAreNoRequestAndServesOn)
{
    const auto names = methods();
    ASSERT_EQ(names.size(), 29u);

    struct Bytes
    {
        const char* what;
        std::string bytes;
    };
    const Bytes garbage[] = {
        // A number whose encoding never ends.
        {"an endless number", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"},
        // A text field that says it is longer than what follows.
        {"a field cut short", std::string{"\x0a\x40"} + "only a few bytes"},
        // A field number of 0, which no message has.
        {"field zero", std::string{"\x00\x01", 2}},
        // A group that is never closed.
        {"an open group", "\x0b\x08\x01"},
    };
    // A ping takes nothing from its request and is answered whatever it carries.
    for (const auto& method : names)
        for (const auto& [what, bytes] : garbage)
        {
            if (method.ends_with("/ping"))
                continue;
            SCOPED_TRACE(method + ": " + what);
            const auto result = raw_call(channel, method, {bytes});
            EXPECT_FALSE(result.status.ok());
            EXPECT_NE(result.status.error_code(), grpc::StatusCode::UNKNOWN);
            EXPECT_NE(result.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
            EXPECT_NE(result.status.error_code(), grpc::StatusCode::UNAVAILABLE);
            EXPECT_FALSE(result.status.error_message().empty());
            EXPECT_EQ(result.answers, 0);
        }
    // And a call that sends nothing at all before it says it is done.
    for (const auto& method : names)
    {
        if (method.ends_with("/ping"))
            continue;
        const auto result = raw_call(channel, method, {});
        // Authentications that were not heard count as guesses, which are soon held back.
        if (method.ends_with("/authenticate") &&
            result.status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED)
            continue;
        EXPECT_EQ(result.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << method;
    }
    expect_serving_as_before();
}

TEST_F(DaemonHostileClient, aRequestLargerThanTheDaemonTakesEndsOnlyItsCall)
{
    // A version request whose unknown field carries 8 MiB.
    std::string huge{"\xfa\x3f"};
    const std::size_t size = 8u << 20;
    for (auto left = size; left; left >>= 7)
        huge += static_cast<char>((left & 0x7f) | (left >> 7 ? 0x80 : 0));
    huge += std::string(size, 'x');
    const auto result = raw_call(channel, "/kestrovia.Rpc/version", {huge});
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
        << result.status.error_message();

    // The same channel serves the next call.
    const auto next = raw_call(channel, "/kestrovia.Rpc/version", {std::string{}});
    EXPECT_TRUE(next.status.ok()) << next.status.error_message();
    EXPECT_EQ(next.answers, 1);
    expect_serving_as_before();
}

TEST_F(DaemonHostileClient, requestsAfterTheFirstAreNotServedTwice)
{
    // The daemon reads one request per call: more of them, good or bad, change nothing of its
    // answer, which comes once.
    const std::string version_request;
    for (const auto& second : {version_request, std::string{"\x08\xff\xff"}})
    {
        const auto result =
            raw_call(channel, "/kestrovia.Rpc/version", {version_request, second, second});
        EXPECT_TRUE(result.status.ok()) << result.status.error_message();
        EXPECT_EQ(result.answers, 1);
    }
    expect_serving_as_before();
}

TEST_F(DaemonHostileClient, callsLeftSilentCancelledOrDroppedHalfWayEndAlone)
{
    const std::vector<std::string> some = {"/kestrovia.Rpc/list",    "/kestrovia.Rpc/info",
                                           "/kestrovia.Rpc/version", "/kestrovia.Rpc/authenticate",
                                           "/kestrovia.Rpc/find",    "/kestrovia.Rpc/get"};
    // Cancelled before and after the request.
    for (const auto& method : some)
    {
        const auto before = raw_call(channel, method, {}, Then::cancel);
        EXPECT_EQ(before.status.error_code(), grpc::StatusCode::CANCELLED) << method;
    }

    // Silent calls, many at once, until their deadline; meanwhile a client that keeps the rules
    // is served as usual.
    std::vector<std::future<RawResult>> silent;
    for (int index = 0; index < 40; ++index)
    {
        const auto own = daemon.channel(daemon.client_identity());
        silent.push_back(std::async(std::launch::async, [own, method = some[index % some.size()]]
                                    { return raw_call(own, method, {}, Then::stay_silent, 20s); }));
    }
    // And connections that never become calls: bytes that are no handshake, a handshake cut
    // off, a connection that says nothing; each dropped or left open.
    std::vector<int> connections;
    for (const auto& bytes :
         {std::string{"GET / HTTP/1.1\r\n\r\n"},
          std::string{"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11}, std::string{}})
        for (int copy = 0; copy < 4; ++copy)
        {
            const int fd = connect_to_socket(daemon.socket_path());
            ASSERT_GE(fd, 0);
            if (!bytes.empty())
            {
                EXPECT_EQ(::write(fd, bytes.data(), bytes.size()),
                          static_cast<ssize_t>(bytes.size()));
            }
            if (copy % 2)
                ::close(fd);
            else
                connections.push_back(fd);
        }
    const auto during = daemon.run_client({"version"});
    EXPECT_EQ(during.exit_code, 0) << during.error << daemon.log_tail();
    for (auto& call : silent)
    {
        const auto result = call.get();
        EXPECT_FALSE(result.status.ok());
    }
    for (const int fd : connections)
        ::close(fd);
    expect_serving_as_before();
}

TEST_F(DaemonHostileClient, manyConcurrentStreamsAreAllServed)
{
    constexpr int callers = 16;
    constexpr int calls_each = 25;
    std::atomic<int> served{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int caller = 0; caller < callers; ++caller)
        threads.emplace_back(
            [&, caller]
            {
                const auto own = daemon.channel(daemon.client_identity());
                for (int call = 0; call < calls_each; ++call)
                {
                    // Every third call goes half-way and is cancelled: the others on the same
                    // connection do not notice.
                    const bool cancelled = (caller + call) % 3 == 0;
                    const auto method = call % 2 ? "/kestrovia.Rpc/list" : "/kestrovia.Rpc/version";
                    const auto result = raw_call(own, method, {std::string{}},
                                                 cancelled ? Then::cancel : Then::finish);
                    if (cancelled)
                        continue;
                    (result.status.ok() && result.answers >= 1 ? served : failed)++;
                }
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(served.load(), callers * calls_each / 2);
    expect_serving_as_before();
}
} // namespace
} // namespace kestrovia::test
