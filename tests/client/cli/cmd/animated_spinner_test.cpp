/*
 * Checks the exact characters a spinner writes to a string stream, both animated and as plain
 * lines. The spinner draws from a thread of its own between start and stop, and print stops it,
 * writes to another stream and starts it again with the kept message. The tests therefore stop or
 * destroy the spinner before they read the stream it draws on. Because the number of frames
 * depends on timing, they check the order of the frames and a minimum count, not a total.
 */
#include <kestrovia/client/cli/cmd/animated_spinner.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

using namespace kestrovia;
using testing::StartsWith;

namespace
{
// Erases the whole line and leaves the cursor at its start: the up and next-line moves cancel out,
// and the second also returns to the first column.
const std::string clear_line = "\x1B[2K\x1B[0A\x1B[0E";

TEST(AnimatedSpinner, DrawsTheMessageThenTurningFramesAndClearsTheLineWhenStopped)
{
    std::ostringstream out;
    {
        AnimatedSpinner spinner{out};
        spinner.start("Starting primary");
        // Long enough for the two frames or more that the checks below ask for.
        std::this_thread::sleep_for(std::chrono::milliseconds{350});
        spinner.stop();
    }

    const auto text = out.str();
    // Two spaces follow the message: one is the gap, the other is the place that the first
    // backspace and frame overwrite.
    const auto head = clear_line + "Starting primary  ";
    ASSERT_THAT(text, StartsWith(head));
    // Keeps the unsigned subtractions below from wrapping around: there must be room for the head,
    // one frame, the closing "\b " and the clearing sequence.
    ASSERT_GE(text.size(), head.size() + 2 + 2 + clear_line.size());
    EXPECT_EQ(text.substr(text.size() - 2 - clear_line.size()), "\b " + clear_line);

    // Between the message and the final "\b ": the frames, each after a backspace, turning
    // from the slash on: "/", "-", "\", "|", "/", ...
    const auto frames = text.substr(head.size(), text.size() - head.size() - 2 - clear_line.size());
    ASSERT_GE(frames.size(), 4u);
    const std::string order = "/-\\|";
    for (std::size_t i = 0; i < frames.size() / 2; ++i)
    {
        EXPECT_EQ(frames[2 * i], '\b');
        // Frame i takes two characters, so its symbol is at 2 * i + 1. Frame 4 is at index 9 and
        // must be order[0], the slash again.
        EXPECT_EQ(frames[2 * i + 1], order[i % order.size()]) << "frame " << i;
    }
}

TEST(AnimatedSpinner, StartWhileRunningAndStopWhileStoppedChangeNothing)
{
    std::ostringstream out;
    AnimatedSpinner spinner{out};
    spinner.stop();
    EXPECT_EQ(out.str(), "");

    spinner.start("first");
    spinner.start("second");
    spinner.stop();
    EXPECT_EQ(out.str().find("second"), std::string::npos);

    // The kept message is still the first: a print draws it again.
    const auto before = out.str().size();
    spinner.print(out, "log\n");
    // The print has set the stopped spinner going again, so it has to be stopped before out is
    // read.
    spinner.stop();
    EXPECT_THAT(out.str().substr(before), StartsWith("log\n" + clear_line + "first  "));
}

TEST(AnimatedSpinner, PrintWritesBetweenStopAndRestartAndNeverStartsANewSpinner)
{
    std::ostringstream out;
    std::ostringstream log;
    AnimatedSpinner spinner{out};

    // No message has been kept yet, so there is nothing to draw again and out stays empty.
    spinner.print(log, "before any start\n");
    EXPECT_EQ(log.str(), "before any start\n");
    EXPECT_EQ(out.str(), "");

    spinner.start("Waiting");
    spinner.print(log, "a log line\n");
    EXPECT_EQ(log.str(), "before any start\na log line\n");
    spinner.stop();

    // Cleared once for the first start, then stop, restart and stop again.
    std::size_t clears = 0;
    for (auto at = out.str().find(clear_line); at != std::string::npos;
         at = out.str().find(clear_line, at + 1))
        ++clears;
    EXPECT_EQ(clears, 4u);
    EXPECT_EQ(out.str().find(clear_line + "Waiting  "), 0u);
}

TEST(AnimatedSpinner, DestroyingARunningSpinnerStopsIt)
{
    // Lives outside the block because the spinner still writes its clearing sequence here while it
    // is being destroyed.
    std::ostringstream out;
    {
        AnimatedSpinner spinner{out};
        spinner.start("Going");
    }
    EXPECT_EQ(out.str().substr(out.str().size() - clear_line.size()), clear_line);
}

TEST(AnimatedSpinner, WithoutAPersonWatchingEachNewMessageIsOnePlainLine)
{
    std::ostringstream out;
    std::ostringstream log;
    AnimatedSpinner spinner{out, false};

    spinner.start("Starting t1");
    // Gives an animation time to show itself; the exact text below has no frames in it.
    std::this_thread::sleep_for(std::chrono::milliseconds{250});
    spinner.print(log, "[daemon] booting\n");
    spinner.stop();
    spinner.start("Starting t1");
    spinner.stop();
    spinner.start("Waiting for t1");
    spinner.stop();
    spinner.stop();

    // The message appears twice because it was started twice. Neither the print nor the three
    // stops add a line.
    EXPECT_EQ(out.str(), "Starting t1\nStarting t1\nWaiting for t1\n");
    EXPECT_EQ(log.str(), "[daemon] booting\n");
}

// A figure of progress is redrawn in place; whatever comes after it starts on a line of its own.
TEST(AnimatedSpinner, ALineOfProgressIsEndedBeforeAnythingElse)
{
    for (const bool animated : {false, true})
    {
        std::ostringstream out;
        std::ostringstream log;
        {
            AnimatedSpinner spinner{out, animated};
            spinner.show_progress("a 1%");
            spinner.show_progress("a 2%");
            spinner.print(log, "[daemon] fetched\n");
            spinner.start("next");
            spinner.show_progress("b 5%");
            spinner.stop();
            spinner.stop();
        }
        EXPECT_EQ(log.str(), "[daemon] fetched\n");
        if (!animated)
        {
            // The print ends the figure's line before it writes to the log, and start adds "next"
            // as a plain line. The first stop ends the line of "b 5%"; the second finds no open
            // line and adds nothing.
            EXPECT_EQ(out.str(), "\ra 1%\ra 2%\nnext\n\rb 5%\n");
            continue;
        }
        // On a terminal the figure's line is cleared instead; the spinner's frames come between.
        const auto text = out.str();
        // The first clearing sequence comes from the print, which removes the figure, and the
        // second from start. No message is drawn between them, since none had been started.
        EXPECT_THAT(text, StartsWith("\ra 1%\ra 2%" + clear_line + clear_line + "next  "));
        // The new figure first stops the running spinner, which clears its line; the final stop
        // then clears the figure.
        EXPECT_THAT(text, testing::EndsWith(clear_line + "\rb 5%" + clear_line));
    }
}

TEST(AnimatedSpinner, StopFromAnotherThreadWhilePrintingIsSafe)
{
    std::ostringstream out;
    std::ostringstream log;
    AnimatedSpinner spinner{out};
    spinner.start("busy");

    // Each print stops and restarts the spinner, so this stop can fall at any point of that cycle.
    std::thread timer{[&spinner]
                      {
                          std::this_thread::sleep_for(std::chrono::milliseconds{20});
                          spinner.stop();
                      }};
    for (int i = 0; i < 200; ++i)
        spinner.print(log, ".");
    timer.join();
    // A print that came after the timer's stop may have started the spinner again.
    spinner.stop();
    EXPECT_EQ(log.str(), std::string(200, '.'));
}
} // namespace
