// The mount handler base: the source folder checked before a handler exists, starts and stops
// that run the subclass's work only when needed and keep the flag as it was when that work fails,
// the lock that refuses re-entry, and the support message on the call's stream.
#include "mocks/fake_server_reader_writer.h"
#include "mocks/mock_file_ops.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/mount_handler.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;
namespace kt = kestrovia::test;
using namespace kestrovia;
using namespace std::chrono_literals;
using testing::_;
using testing::Return;

namespace
{
// A handler whose work is a counter and a replaceable callback, so that tests can see whether the
// base class ran it and choose how it ends.
class CountingHandler : public MountHandler
{
public:
    // The two null arguments suffice because neither override below uses them. The source is
    // checked in the base constructor, so a bad one throws before a handler exists.
    explicit CountingHandler(const std::string& source)
        : MountHandler{nullptr, nullptr, VMMount{source, {}, {}, VMMount::MountType::Classic},
                       "/home/orlena/mnt"}
    {
    }

    // Both callbacks start as no-ops, meaning work that succeeds; tests swap them between calls to
    // make the same handler fail and then recover.
    std::function<void()> on_start = [] {};
    std::function<void()> on_stop = [] {};
    int starts{0};
    int stops{0};
    bool last_force{false};

    using MountHandler::send_enabling_support_message;

protected:
    void start_impl(ReplyChannel, std::chrono::milliseconds) override
    {
        // Counted before the callback runs, so an attempt that throws is included.
        ++starts;
        on_start();
    }
    void stop_impl(bool force) override
    {
        ++stops;
        // Also recorded ahead of the callback, and kept even when the stop fails.
        last_force = force;
        on_stop();
    }
};

// Returns the message of the error that construction throws, or an empty string when it succeeds.
// Errors not derived from std::runtime_error pass through and fail the test.
std::string construction_error(const std::string& source)
{
    try
    {
        CountingHandler handler{source};
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "";
}

TEST(MountHandlerSource, onlyAReadableFolderMakesAHandler)
{
    kt::TempDir dir;
    fs::create_directories(dir / "folder");
    fs::create_directories(dir / "unreadable");
    ::chmod((dir / "unreadable").c_str(), 0300);
    {
        std::ofstream{dir / "file"} << "x";
    }

    EXPECT_EQ(construction_error((dir / "folder").string()), "");
    EXPECT_EQ(construction_error((dir / "missing").string()),
              "Mount source path \"" + (dir / "missing").string() + "\" does not exist.");
    EXPECT_EQ(construction_error((dir / "file").string()),
              "Mount source path \"" + (dir / "file").string() + "\" is not a directory.");
    // Mode 0300 lets the owner write to and enter the folder but not list it, so it passes the
    // checks for existence and type and is refused for reading alone.
    EXPECT_EQ(construction_error((dir / "unreadable").string()),
              "Mount source path \"" + (dir / "unreadable").string() + "\" is not readable.");
}

// A failed status query must be told apart from a missing folder: the folder does exist here, and
// the message has to carry the system's reason.
TEST(MountHandlerSource, aFolderThatCannotBeAskedIsNotAccessible)
{
    kt::TempDir dir;
    const auto source = (dir / "guarded").string();
    fs::create_directories(source);
    kt::ReplacedSingleton<FileOps, kt::MockFileOps> file_ops;
    // WillRepeatedly without Times also accepts zero calls, so it is the message compared below
    // that proves the status was asked for.
    EXPECT_CALL(*file_ops, status(fs::path{source}, _))
        .WillRepeatedly(
            [](const fs::path&, std::error_code& error)
            {
                // Error set and type none returned together, as std::filesystem::status reports a
                // failure through its error_code overload.
                error = std::make_error_code(std::errc::permission_denied);
                return fs::file_status{fs::file_type::none};
            });

    EXPECT_EQ(construction_error(source),
              "Mount source path \"" + source + "\" is not accessible: " +
                  std::make_error_code(std::errc::permission_denied).message() + ".");
}

class MountHandlerFlag : public testing::Test
{
protected:
    kt::TempDir dir;
    // Declared after dir because its constructor needs the folder to exist already; it is also
    // destroyed first, while the folder is still there.
    CountingHandler handler{dir.path().string()};
};

TEST_F(MountHandlerFlag, startAndStopRunTheWorkOnlyWhenTheStateChanges)
{
    // A new handler is inactive, so this stop must return without reaching stop_impl.
    handler.stop(false);
    EXPECT_EQ(handler.stops, 0);
    EXPECT_FALSE(handler.is_active());

    handler.start(ReplyChannel{}, 300000ms);
    // The second start finds the handler active and skips the work, which keeps starts at 1.
    handler.start(ReplyChannel{}, 300000ms);
    EXPECT_EQ(handler.starts, 1);
    EXPECT_TRUE(handler.is_active());

    handler.stop(true);
    EXPECT_EQ(handler.stops, 1);
    EXPECT_TRUE(handler.last_force);
    EXPECT_FALSE(handler.is_active());
}

// The flag may change only after the work has succeeded. Were it set earlier, a failed start would
// look active and the retry would be skipped; were it cleared earlier, a failed stop could not be
// repeated.
TEST_F(MountHandlerFlag, failedWorkLeavesTheFlagAndIsTriedAgain)
{
    handler.on_start = [] { throw std::runtime_error{"no ssh"}; };
    EXPECT_THROW(handler.start(ReplyChannel{}, 1000ms), std::runtime_error);
    EXPECT_FALSE(handler.is_active());

    handler.on_start = [] {};
    handler.start(ReplyChannel{}, 1000ms);
    // One failed attempt and one successful one make 2.
    EXPECT_EQ(handler.starts, 2);
    EXPECT_TRUE(handler.is_active());

    handler.on_stop = [] { throw std::runtime_error{"still running"}; };
    EXPECT_THROW(handler.stop(false), std::runtime_error);
    EXPECT_TRUE(handler.is_active());

    handler.on_stop = [] {};
    handler.stop(true);
    // The throwing stop counted as the first; the handler was still active, so this call ran the
    // work again.
    EXPECT_EQ(handler.stops, 2);
    EXPECT_FALSE(handler.is_active());
}

TEST_F(MountHandlerFlag, aStartFromWithinItsOwnStartFailsInsteadOfHanging)
{
    // Runs on the same thread while the outer start holds the lock. A lock that merely waited
    // would hang the test here, and none at all would recurse without end.
    handler.on_start = [this] { handler.start(ReplyChannel{}, 1000ms); };
    try
    {
        handler.start(ReplyChannel{}, 1000ms);
        FAIL() << "the nested start returned";
    }
    catch (const std::system_error& e)
    {
        // The nested call's error is caught by nothing on the way, so it leaves through the outer
        // start, which therefore fails as well and leaves the handler inactive.
        EXPECT_EQ(e.code(), std::errc::resource_deadlock_would_occur);
    }
    EXPECT_FALSE(handler.is_active());
    // The lock was given back.
    handler.on_start = [] {};
    handler.start(ReplyChannel{}, 1000ms);
    EXPECT_TRUE(handler.is_active());
}

TEST_F(MountHandlerFlag, theSupportMessageGoesToTheCallsStreamIfThereIsOne)
{
    // The cast supplies the reply and request types that a bare nullptr lacks. There is nothing to
    // inspect afterwards: the call passes by returning normally.
    CountingHandler::send_enabling_support_message(
        static_cast<grpc::ServerReaderWriterInterface<MountReply, MountRequest>*>(nullptr));

    kt::FakeServerReaderWriter<MountReply, MountRequest> mount_stream;
    CountingHandler::send_enabling_support_message(&mount_stream);
    const auto replies = mount_stream.replies();
    // An assertion rather than an expectation, since replies[0] below would be out of range on an
    // empty list.
    ASSERT_EQ(replies.size(), 1u);
    MountReply expected;
    expected.set_reply_message("Enabling support for mounting");
    // Comparing the serialized form covers the whole message, so any other field set by the helper
    // would show up as a difference.
    EXPECT_EQ(replies[0].SerializeAsString(), expected.SerializeAsString());

    // A second pair of message types shows that the helper is not tied to mount calls.
    kt::FakeServerReaderWriter<StartReply, StartRequest> start_stream;
    start_stream.fail_writes(); // a client that has gone is no failure
    CountingHandler::send_enabling_support_message(&start_stream);
    EXPECT_TRUE(start_stream.replies().empty());
}
} // namespace
