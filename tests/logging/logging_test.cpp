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

namespace mpl = kestrovia::logging;
using namespace testing;

namespace
{
struct RecordingLogger : mpl::Logger
{
    explicit RecordingLogger(mpl::Level level = mpl::Level::trace) : Logger{level}
    {
    }
    void log(mpl::Level level, mpl::CString category, mpl::CString message) const override
    {
        if (level <= logging_level)
            lines.push_back(fmt::format("{}|{}|{}", mpl::as_string(level), category, message));
    }
    mutable std::vector<std::string> lines;
};

class LoggingTest : public Test
{
protected:
    void TearDown() override
    {
        mpl::set_logger(nullptr);
    }
};
} // namespace

TEST_F(LoggingTest, fallbackWritesBracketedLineToStderrUnfiltered)
{
    mpl::set_logger(nullptr);
    testing::internal::CaptureStderr();
    mpl::log(mpl::Level::error, "daemon", "it broke");
    mpl::log_trace("daemon", "detail {}", 42);
    mpl::log(static_cast<mpl::Level>(9), "x", "odd");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[error] [daemon] it broke\n[trace] [daemon] detail 42\n[unknown] [x] odd\n");
}

TEST_F(LoggingTest, standardLoggerFiltersByLevelAndStampsEachLine)
{
    struct Case
    {
        mpl::Level level;
        int lines;
    };
    for (const auto [level, expected] : {Case{mpl::Level::error, 1}, Case{mpl::Level::info, 3},
                                         Case{mpl::Level::trace, 5}})
    {
        std::ostringstream out;
        mpl::StandardLogger logger{level, out};
        for (int l = 0; l <= 4; ++l)
            logger.log(static_cast<mpl::Level>(l), "cat", "msg");
        const auto text = out.str();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), expected) << text;
        EXPECT_TRUE(std::regex_search(
            text, std::regex{R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\] \[error\] \[cat\] msg\n)"}))
            << text;
    }
}

TEST_F(LoggingTest, multiplexerFansOutInOrderAndRemovesEveryOccurrence)
{
    auto system = std::make_unique<RecordingLogger>(mpl::Level::warning);
    auto* system_ptr = system.get();
    auto multiplexer = std::make_shared<mpl::MultiplexingLogger>(std::move(system));
    RecordingLogger extra;
    multiplexer->add_logger(&extra);
    multiplexer->add_logger(&extra);
    mpl::set_logger(multiplexer);

    EXPECT_EQ(mpl::get_logging_level(), mpl::Level::warning);
    mpl::log_debug("c", "one");
    EXPECT_THAT(system_ptr->lines, IsEmpty());
    EXPECT_THAT(extra.lines, ElementsAre("debug|c|one", "debug|c|one"));

    multiplexer->remove_logger(&extra);
    mpl::log_error("c", "two");
    EXPECT_THAT(system_ptr->lines, ElementsAre("error|c|two"));
    EXPECT_EQ(extra.lines.size(), 2u);
}

TEST_F(LoggingTest, levelIsErrorWithoutLogger)
{
    mpl::set_logger(nullptr);
    EXPECT_EQ(mpl::get_logging_level(), mpl::Level::error);
}

TEST_F(LoggingTest, qtMessagesArriveUnderQtCategory)
{
    auto logger = std::make_shared<RecordingLogger>();
    mpl::set_logger(logger);
    qWarning("careful");
    qCritical("bad");
    EXPECT_THAT(logger->lines, ElementsAre("warning|Qt|careful", "error|Qt|bad"));
}

TEST_F(LoggingTest, locatedCategoryPrefixesFileLineAndFunction)
{
    auto logger = std::make_shared<RecordingLogger>();
    mpl::set_logger(logger);
    const int line = __LINE__ + 1;
    mpl::LocatedCategory{"loc"}.log_info("value {}", 7);
    ASSERT_EQ(logger->lines.size(), 1u);
    EXPECT_THAT(logger->lines[0], StartsWith(fmt::format("info|loc|logging_test.cpp:{}, `", line)));
    EXPECT_THAT(logger->lines[0], EndsWith("`: value 7"));
}

TEST_F(LoggingTest, swappingLoggerWhileOthersLogLosesNothing)
{
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    struct Counting : mpl::Logger
    {
        explicit Counting(std::atomic<int>& count) : Logger{mpl::Level::trace}, count{count}
        {
        }
        void log(mpl::Level, mpl::CString, mpl::CString) const override
        {
            ++count;
        }
        std::atomic<int>& count;
    };

    mpl::set_logger(std::make_shared<Counting>(delivered));
    std::vector<std::thread> writers;
    std::atomic<int> sent{0};
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([&] {
            while (!stop)
            {
                mpl::log(mpl::Level::info, "t", "m");
                ++sent;
            }
        });
    for (int i = 0; i < 200; ++i)
        mpl::set_logger(std::make_shared<Counting>(delivered));
    stop = true;
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(delivered.load(), sent.load());
}

TEST(EventLogger, mapsLevelsToEventTypesAndFormatsText)
{
    EXPECT_EQ(mpl::event_type_for(mpl::Level::error), mpl::EventType::error);
    EXPECT_EQ(mpl::event_type_for(mpl::Level::warning), mpl::EventType::warning);
    EXPECT_EQ(mpl::event_type_for(mpl::Level::debug), mpl::EventType::information);
    EXPECT_EQ(mpl::event_type_for(mpl::Level::trace), mpl::EventType::information);
    EXPECT_EQ(mpl::event_type_for(static_cast<mpl::Level>(7)), mpl::EventType::audit_failure);
    EXPECT_EQ(mpl::event_text("daemon", "up"), "[daemon] up\n");

    auto multiplexer =
        std::make_shared<mpl::MultiplexingLogger>(std::make_unique<mpl::EventLogger>(mpl::Level::warning));
    mpl::set_logger(multiplexer);
    EXPECT_EQ(mpl::get_logging_level(), mpl::Level::warning);
    mpl::set_logger(nullptr);
}
