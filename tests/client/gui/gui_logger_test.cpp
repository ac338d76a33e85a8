// The GUI's log lines: the line format, errors and their stacks, frame filtering, and the file
// that several runs append to.
#include "support/temp_dir.h"

#include <kestrovia/client/gui/gui_logger.h>
#include <kestrovia/logging/log.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace kestrovia::gui;
using testing::ElementsAre;
using testing::MatchesRegex;

namespace
{
// A file that cannot be opened gives an empty string, so a missing log shows as a failed match in
// the test that reads it.
std::string file_text(const std::filesystem::path& path)
{
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Frames count from 0 and source lines from 1, so the last of own_frames(2) is frame_1 at
// app.cpp:2. The six spaces after the number are wider than the three the printer writes, so the
// tests also see the gap rewritten.
std::string own_frames(int count)
{
    std::string trace;
    for (int i = 0; i < count; ++i)
        trace += "#" + std::to_string(i) + "      frame_" + std::to_string(i) +
                 " (/opt/kestrovia/src/app.cpp:" + std::to_string(i + 1) + ")\n";
    return trace;
}

// A fixed time with milliseconds lets whole lines be compared exactly.
const QDateTime noon{QDate{2025, 1, 5}, QTime{12, 0, 1, 250}};
} // namespace

TEST(KvPrettyPrinter, WritesTimeLevelAndMessageAndNothingElseWithoutAnError)
{
    const KvPrettyPrinter printer;
    // A stack is given here without an error, and it must not be printed.
    EXPECT_THAT(printer.log({LogLevel::debug, "Got last window size: null", std::nullopt,
                             own_frames(3), noon}),
                ElementsAre("2025-01-05 12:00:01.250 DEBUG Got last window size: null"));
    EXPECT_THAT(printer.log({LogLevel::warning, "w", {}, {}, noon}),
                ElementsAre("2025-01-05 12:00:01.250 WARNING w"));
}

TEST(KvPrettyPrinter, AnErrorAddsItsLinesAndTheStackEachContinuedWithATab)
{
    const KvPrettyPrinter printer;
    // The result has one element per part (heading, error, stack), not per line of text, so the
    // line breaks inside an element each need their own tab.
    const auto lines = printer.log(
        {LogLevel::error, "Error on polling info", "first line\nsecond line", own_frames(2), noon});
    EXPECT_THAT(lines, ElementsAre("2025-01-05 12:00:01.250 ERROR Error on polling info",
                                   "\tfirst line\n\tsecond line",
                                   "\t#0   frame_0 (/opt/kestrovia/src/app.cpp:1)\n"
                                   "\t#1   frame_1 (/opt/kestrovia/src/app.cpp:2)"));
}

TEST(KvPrettyPrinter, KeepsAtMostEightOwnFramesAndDropsTheSystemsAndTheLoggers)
{
    const KvPrettyPrinter printer;
    const auto twenty = printer.format_stack_trace(own_frames(20), 8);
    ASSERT_TRUE(twenty);
    EXPECT_THAT(*twenty, MatchesRegex("#0   frame_0 .*\n(.*\n){6}#7   frame_7 .*"));

    // The logger's frame lies in the same source folder as the kept ones, so its path alone cannot
    // rule it out.
    const std::string system_only =
        "/lib/x86_64-linux-gnu/libc.so.6(__libc_start_main+0x85) [0x7f00]\n"
        "/usr/lib/x86_64-linux-gnu/libQt6Core.so.6(+0x2d1) [0x7f01]\n"
        "#2   kestrovia::gui::Logger::error(x) (/opt/kestrovia/src/gui_logger.cpp:3)\n"
        "\n";
    EXPECT_EQ(printer.format_stack_trace(system_only, 8), std::nullopt);
    // With every frame dropped, the stack's element is left out rather than left empty: the
    // heading and the error remain.
    EXPECT_EQ(printer.log({LogLevel::error, "m", "e", system_only, noon}).size(), 2u);

    // Numbers are given after filtering: the one frame kept comes last in the input and still
    // becomes #0.
    const auto mixed = printer.format_stack_trace(
        system_only + "/opt/kestrovia/bin/kestrovia_gui(main+0x10) [0x5500]\n", 8);
    EXPECT_EQ(mixed, "#0   /opt/kestrovia/bin/kestrovia_gui(main+0x10) [0x5500]");
}

TEST(KvPrettyPrinter, AnErrorWithoutAStackTakesTheLoggingCallsOwn)
{
    const KvPrettyPrinter printer;
    const auto lines = printer.log({LogLevel::error, "m", "e", std::nullopt, noon});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[2], MatchesRegex("\t#0   .*"));
}

TEST(GuiLogger, RunsAppendToOneFileAndTheFoundationsLogJoinsIt)
{
    kestrovia::test::TempDir dir;
    const auto folder = QString::fromStdString(dir.path().string());

    setup_logger(folder);
    // A second setup is refused until the logger is reset, and the refusal leaves the first one
    // working, as the next line needs.
    EXPECT_THROW(setup_logger(folder), std::logic_error);
    logger().info("first run");
    reset_logger_for_tests();

    setup_logger(folder);
    logger().error("second run", "boom\nagain", own_frames(1));
    kestrovia::logging::log_warning("client", "from the foundation {}", 7);
    reset_logger_for_tests();
    EXPECT_THROW(logger(), std::logic_error);

    const auto text = file_text(dir.path() / "kestrovia_gui.log");
    // These lines carry the real time, so only its shape is matched: ten characters of date,
    // twelve of time. The pattern must cover the whole file, so the first run's line has to
    // survive the second setup.
    EXPECT_THAT(
        text, MatchesRegex("[-0-9]{10} [:.0-9]{12} INFO first run\n"
                           "[-0-9]{10} [:.0-9]{12} ERROR second run\n"
                           "\tboom\n\tagain\n"
                           "\t#0   frame_0 \\(/opt/kestrovia/src/app.cpp:1\\)\n"
                           "[-0-9]{10} [:.0-9]{12} WARNING \\[client\\] from the foundation 7\n"));
}
