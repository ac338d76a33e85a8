#include "mocks/fake_server_reader_writer.h"
#include "support/capturing_logger.h"

#include <kestrovia/daemon/daemon_rpc_context_impl.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/logging/multiplexing_logger.h>
#include <kestrovia/rpc/kestrovia.pb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrovia
{
namespace
{
using Stream = test::FakeServerReaderWriter<VersionReply, VersionRequest>;
using Context = DaemonRpcContextImpl<VersionReply, VersionRequest>;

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

    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        for (const auto& reply : stream.replies())
            result.push_back(reply.log_line());
        return result;
    }

    test::CapturingLogger* system_logger;
    std::shared_ptr<logging::MultiplexingLogger> logger;
    Stream stream;
    std::promise<grpc::Status> promise;
};

TEST_F(DaemonRpcContextTest, aLevelWithoutANameIsWrittenAsUnknown)
{
    Context context{&promise, &stream, 9, logger.get()};
    logging::log(static_cast<logging::Level>(7), "odd", "seven");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_THAT(lines()[0], testing::EndsWith("] [unknown] [odd] seven\n"));
}

TEST_F(DaemonRpcContextTest, completingTwiceKeepsTheFirstStatusAndReportsTheSecond)
{
    Context context{&promise, &stream, 4, logger.get()};
    context.set_status({grpc::StatusCode::NOT_FOUND, "first"});
    EXPECT_NO_THROW(context.set_status({grpc::StatusCode::INTERNAL, "second"}));

    EXPECT_EQ(promise.get_future().get().error_message(), "first");
    EXPECT_TRUE(system_logger->contains(logging::Level::error, "rpc", "second"));
    // Neither the report nor anything later went to the completed call's client.
    logging::log_error("daemon", "after the status");
    EXPECT_TRUE(lines().empty());
}

TEST_F(DaemonRpcContextTest, loggerWithoutStreamWritesNothing)
{
    logging::ClientLogger<VersionReply, VersionRequest> client{4, nullptr, logger.get()};
    EXPECT_NO_THROW(logging::log_error("daemon", "nowhere to go"));
    EXPECT_TRUE(system_logger->contains(logging::Level::error, "daemon", "nowhere to go"));
}

TEST_F(DaemonRpcContextTest, aFailedWriteIsIgnored)
{
    Context context{&promise, &stream, 4, logger.get()};
    stream.fail_writes();
    EXPECT_NO_THROW(logging::log_info("daemon", "lost"));
    context.set_status(grpc::Status::OK);
    EXPECT_TRUE(promise.get_future().get().ok());
}
} // namespace
} // namespace kestrovia
