/*
 * Checks what reaches a client through its call's context: log lines up to its verbosity, and one
 * final status. Log calls and replies only enter the queue of the serialized stream; a serving
 * thread, or the test itself through write_queued(), then writes them to the fake stream. The
 * status takes another way, through a promise, and ends the flow of log lines to that client. The
 * logger is global, so the fixture installs its own and clears it again at the end.
 */
#include "daemon_rpc_context_impl.h"
#include "mocks/fake_server_reader_writer.h"
#include "support/capturing_logger.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/logging/multiplexing_logger.h>
#include <kestrovia/rpc/kestrovia.pb.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace kestrovia
{
namespace
{
using namespace std::chrono_literals;
using Stream = test::FakeServerReaderWriter<VersionReply, VersionRequest>;
using Serialized = SerializedServerStream<VersionReply, VersionRequest>;
using Context = DaemonRpcContextImpl<VersionReply, VersionRequest>;

// system_logger is a plain pointer to an object that logger owns, and may be used as long as
// logger lives. It is declared first because its initialiser creates the object that logger's
// initialiser takes over.
class DaemonRpcContextTest : public testing::Test
{
protected:
    DaemonRpcContextTest()
        : system_logger{new test::CapturingLogger},
          logger{std::make_shared<logging::MultiplexingLogger>(
              std::unique_ptr<logging::Logger>{system_logger})}
    {
        logging::set_logger(logger);
    }
    ~DaemonRpcContextTest() override { logging::set_logger(nullptr); }

    // What the serving thread would have written by now.
    std::vector<std::string> lines()
    {
        // These tests run no serving thread, so the queue is emptied by hand. The stream keeps its
        // replies, so a later call gives the earlier lines again.
        serialized.write_queued();
        std::vector<std::string> result;
        for (const auto& reply : stream.replies())
            result.push_back(reply.log_line());
        return result;
    }

    test::CapturingLogger* system_logger;
    std::shared_ptr<logging::MultiplexingLogger> logger;
    Stream stream;
    // Refers to stream, which therefore has to be declared before it.
    Serialized serialized{stream};
    std::promise<grpc::Status> promise;
};

TEST_F(DaemonRpcContextTest, aLevelWithoutANameIsWrittenAsUnknown)
{
    // The level's number is 7, and a verbosity of 9 lets it past the filter, so the line gets as
    // far as the lookup of its name.
    Context context{&promise, &serialized, 9, logger.get()};
    logging::log(static_cast<logging::Level>(7), "odd", "seven");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_THAT(lines()[0], testing::EndsWith("] [unknown] [odd] seven\n"));
}

TEST_F(DaemonRpcContextTest, completingTwiceKeepsTheFirstStatusAndReportsTheSecond)
{
    Context context{&promise, &serialized, 4, logger.get()};
    context.set_status({grpc::StatusCode::NOT_FOUND, "first"});
    // A promise takes one value, and setting a second throws. The context must keep the second
    // status from it and put it in the system log.
    EXPECT_NO_THROW(context.set_status({grpc::StatusCode::INTERNAL, "second"}));

    EXPECT_EQ(promise.get_future().get().error_message(), "first");
    EXPECT_TRUE(system_logger->contains(logging::Level::error, "rpc", "second"));
    // Neither the report nor anything later went to the completed call's client.
    logging::log_error("daemon", "after the status");
    EXPECT_TRUE(lines().empty());
}

TEST_F(DaemonRpcContextTest, loggerWithoutStreamWritesNothing)
{
    // With a null stream there is no client to write to, but the line still goes to the system
    // logger.
    logging::ClientLogger<VersionReply, VersionRequest> client{4, nullptr, logger.get()};
    EXPECT_NO_THROW(logging::log_error("daemon", "nowhere to go"));
    EXPECT_TRUE(system_logger->contains(logging::Level::error, "daemon", "nowhere to go"));
}

// A client that takes nothing until the test lets it; it says when the first write reached it.
class StalledStream : public Stream
{
public:
    bool Write(const VersionReply& reply, grpc::WriteOptions options) override
    {
        // Write runs once for each reply, while the promise can be set only once. After the stream
        // is opened the shared future stays ready, and later writes pass straight through.
        std::call_once(first, [this] { entered.set_value(); });
        opened.wait();
        return Stream::Write(reply, options);
    }
    using Stream::Write;

    std::once_flag first;
    std::promise<void> entered;
    std::promise<void> open;
    std::shared_future<void> opened{open.get_future().share()};
};

TEST_F(DaemonRpcContextTest, aClientThatTakesNothingHoldsUpNoLoggerAndLosesOnlyLogLines)
{
    StalledStream stalled;
    // Room for ten waiting log lines. A reply is taken even when these places are full.
    Serialized call_stream{stalled, 10};
    Context context{&promise, &call_stream, 4, logger.get()};
    auto serving = std::async(std::launch::async, [&] { call_stream.write_until_finished(); });

    logging::log_info("daemon", "line 0");
    ASSERT_EQ(stalled.entered.get_future().wait_for(30s), std::future_status::ready);
    // The serving thread waits for the client; nobody else does.
    auto logging_thread = std::async(std::launch::async,
                                     [&]
                                     {
                                         for (int i = 1; i < 1000; ++i)
                                             logging::log_info("daemon", "line {}", i);
                                         VersionReply reply;
                                         reply.set_version("1.2.3");
                                         EXPECT_TRUE(call_stream.Write(reply));
                                         logging::log_info("daemon", "after the reply");
                                     });
    // The result is kept and the stream opened before the assertion. Leaving the test with the
    // stream closed would block in the destructor of the future for the serving thread.
    const bool returned = logging_thread.wait_for(30s) == std::future_status::ready;
    stalled.open.set_value();
    ASSERT_TRUE(returned) << "a log call waited for the client";
    // The status lets write_until_finished() return, after it has written what is still queued.
    context.set_status(grpc::Status::OK);
    serving.get();

    // Log lines lose their first 26 characters, the time: 23 for date and time, two brackets and a
    // space. Replies are marked by their version, so that one list shows the order of both.
    std::vector<std::string> written;
    for (const auto& reply : stalled.replies())
        written.push_back(reply.log_line().empty() ? "reply " + reply.version()
                                                   : reply.log_line().substr(26));
    std::vector<std::string> expected{"[info] [daemon] line 0\n"};
    for (int i = 1; i <= 10; ++i)
        expected.push_back(fmt::format("[info] [daemon] line {}\n", i));
    expected.push_back(
        "[warning] [rpc] 989 log lines were dropped here: the client did not read them in time\n");
    expected.push_back("reply 1.2.3");
    expected.push_back(
        "[warning] [rpc] 1 log line was dropped here: the client did not read it in time\n");
    EXPECT_EQ(written, expected);
    EXPECT_EQ(call_stream.dropped_log_lines(), 990u);
}

TEST_F(DaemonRpcContextTest, aFailedWriteIsIgnored)
{
    Context context{&promise, &serialized, 4, logger.get()};
    stream.fail_writes();
    EXPECT_NO_THROW(logging::log_info("daemon", "lost"));
    // The status goes through the promise and not through the stream, so it arrives although
    // writes fail.
    context.set_status(grpc::Status::OK);
    EXPECT_TRUE(promise.get_future().get().ok());
}
} // namespace
} // namespace kestrovia
