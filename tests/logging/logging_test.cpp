/*
 * Exercises the process-wide logger and the logger types that can be installed in it. Messages
 * sent with kl::log or its level helpers go to whatever set_logger installed last, or to stderr
 * when there is none, and the tests read them back from memory or from captured output. Because
 * that logger is global state, each test has to leave it unset for the next one.
 */
#include <kestrovia/logging/event_logger.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/logging/multiplexing_logger.h>
#include <kestrovia/logging/standard_logger.h>

#include <QtGlobal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace kl = kestrovia::logging;
using namespace testing;

namespace
{
struct RecordingLogger : kl::Logger
{
    explicit RecordingLogger(kl::Level level = kl::Level::trace) : Logger{level} {}
    void log(kl::Level level, kl::CString category, kl::CString message) const override
    {
        // Levels grow from error to trace, so a logger set to warning keeps errors and warnings
        // and drops debug lines.
        if (level <= logging_level)
            lines.push_back(fmt::format("{}|{}|{}", kl::as_string(level), category, message));
    }
    // Mutable because log() is const. There is no lock, so this type suits only tests that log
    // from one thread.
    mutable std::vector<std::string> lines;
};

class LoggingTest : public Test
{
protected:
    void TearDown() override { kl::set_logger(nullptr); }
};
} // namespace

TEST_F(LoggingTest, fallbackWritesBracketedLineToStderrUnfiltered)
{
    kl::set_logger(nullptr);
    testing::internal::CaptureStderr();
    kl::log(kl::Level::error, "daemon", "it broke");
    kl::log_trace("daemon", "detail {}", 42);
    // A level outside the enumeration is still written, labelled "unknown", rather than dropped.
    kl::log(static_cast<kl::Level>(9), "x", "odd");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[error] [daemon] it broke\n[trace] [daemon] detail 42\n[unknown] [x] odd\n");
}

TEST_F(LoggingTest, standardLoggerFiltersByLevelAndStampsEachLine)
{
    struct Case
    {
        kl::Level level;
        int lines;
    };
    // Levels run from 0 (error) to 4 (trace), so info lets through 0, 1 and 2, which makes three
    // lines.
    for (const auto [level, expected] :
         {Case{kl::Level::error, 1}, Case{kl::Level::info, 3}, Case{kl::Level::trace, 5}})
    {
        std::ostringstream out;
        kl::StandardLogger logger{level, out};
        for (int l = 0; l <= 4; ++l)
            logger.log(static_cast<kl::Level>(l), "cat", "msg");
        const auto text = out.str();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), expected) << text;
        // Only the error line is matched in full, since it is the one that appears at every level
        // tried.
        EXPECT_TRUE(std::regex_search(
            text,
            std::regex{R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\] \[error\] \[cat\] msg\n)"}))
            << text;
    }
}

TEST_F(LoggingTest, multiplexerFansOutInOrderAndRemovesEveryOccurrence)
{
    auto system = std::make_unique<RecordingLogger>(kl::Level::warning);
    // The multiplexer takes over the system logger, so this pointer is for looking only. In
    // contrast, extra is merely borrowed: it must be removed before it goes out of scope, as the
    // global logger outlives it until TearDown.
    auto* system_ptr = system.get();
    auto multiplexer = std::make_shared<kl::MultiplexingLogger>(std::move(system));
    RecordingLogger extra;
    multiplexer->add_logger(&extra);
    multiplexer->add_logger(&extra);
    kl::set_logger(multiplexer);

    // The level reported is that of the system logger, yet extra still receives the debug line
    // below, once for each time it was added.
    EXPECT_EQ(kl::get_logging_level(), kl::Level::warning);
    kl::log_debug("c", "one");
    EXPECT_THAT(system_ptr->lines, IsEmpty());
    EXPECT_THAT(extra.lines, ElementsAre("debug|c|one", "debug|c|one"));

    // One call drops both registrations, so extra stays at two lines.
    multiplexer->remove_logger(&extra);
    kl::log_error("c", "two");
    EXPECT_THAT(system_ptr->lines, ElementsAre("error|c|two"));
    EXPECT_EQ(extra.lines.size(), 2u);
}

TEST_F(LoggingTest, levelIsErrorWithoutLogger)
{
    // This is only the level reported; the stderr fallback writes trace lines all the same.
    kl::set_logger(nullptr);
    EXPECT_EQ(kl::get_logging_level(), kl::Level::error);
}

TEST_F(LoggingTest, qtMessagesArriveUnderQtCategory)
{
    auto logger = std::make_shared<RecordingLogger>();
    kl::set_logger(logger);
    qWarning("careful");
    qCritical("bad");
    EXPECT_THAT(logger->lines, ElementsAre("warning|Qt|careful", "error|Qt|bad"));
}

TEST_F(LoggingTest, locatedCategoryPrefixesFileLineAndFunction)
{
    auto logger = std::make_shared<RecordingLogger>();
    kl::set_logger(logger);
    // The logging call must stay on the very next line, or the number expected here no longer
    // fits.
    const int line = __LINE__ + 1;
    kl::LocatedCategory{"loc"}.log_info("value {}", 7);
    ASSERT_EQ(logger->lines.size(), 1u);
    EXPECT_THAT(logger->lines[0], StartsWith(fmt::format("info|loc|logging_test.cpp:{}, `", line)));
    EXPECT_THAT(logger->lines[0], EndsWith("`: value 7"));
}

TEST_F(LoggingTest, swappingLoggerWhileOthersLogLosesNothing)
{
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    struct Counting : kl::Logger
    {
        explicit Counting(std::atomic<int>& count) : Logger{kl::Level::trace}, count{count} {}
        void log(kl::Level, kl::CString, kl::CString) const override { ++count; }
        // A reference to the test's counter, so the total outlives each logger that is swapped
        // out.
        std::atomic<int>& count;
    };

    // Installed before the writers start; otherwise early messages would go to stderr uncounted.
    kl::set_logger(std::make_shared<Counting>(delivered));
    std::vector<std::thread> writers;
    std::atomic<int> sent{0};
    for (int i = 0; i < 4; ++i)
        writers.emplace_back(
            [&]
            {
                while (!stop)
                {
                    kl::log(kl::Level::info, "t", "m");
                    ++sent;
                }
            });
    // The test keeps no reference of its own to these loggers, so a replaced one can be destroyed
    // while writers are still logging.
    for (int i = 0; i < 200; ++i)
        kl::set_logger(std::make_shared<Counting>(delivered));
    // Writers finish the round they are in, and joining them before the comparison makes both
    // totals final.
    stop = true;
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(delivered.load(), sent.load());
}

TEST(EventLogger, mapsLevelsToEventTypesAndFormatsText)
{
    EXPECT_EQ(kl::event_type_for(kl::Level::error), kl::EventType::error);
    EXPECT_EQ(kl::event_type_for(kl::Level::warning), kl::EventType::warning);
    EXPECT_EQ(kl::event_type_for(kl::Level::debug), kl::EventType::information);
    EXPECT_EQ(kl::event_type_for(kl::Level::trace), kl::EventType::information);
    // An unknown level becomes audit_failure and does not pass as plain information.
    EXPECT_EQ(kl::event_type_for(static_cast<kl::Level>(7)), kl::EventType::audit_failure);
    EXPECT_EQ(kl::event_text("daemon", "up"), "[daemon] up\n");

    auto multiplexer = std::make_shared<kl::MultiplexingLogger>(
        std::make_unique<kl::EventLogger>(kl::Level::warning));
    kl::set_logger(multiplexer);
    EXPECT_EQ(kl::get_logging_level(), kl::Level::warning);
    // This test does not use the fixture, so it has to unset the logger itself.
    kl::set_logger(nullptr);
}
