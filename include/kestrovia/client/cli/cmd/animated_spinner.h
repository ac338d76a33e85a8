// The one-line progress indicator of the client's long-running commands: a message followed by a
// character that turns every 100 milliseconds, drawn by a thread of its own. On a stream that no
// person watches (a file, a pipe) it writes each message it is started with as a plain line
// instead, with no escape sequences and no frames (Terminal::output_is_live tells the two apart).
// Log lines go through `print`, so they never land inside the spinner's line. A figure of
// progress ("Retrieving image: 42%") is redrawn in place on its own line, which is ended before
// anything else the spinner writes, so that nothing runs on after the figure.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace kestrovia
{
class AnimatedSpinner : private DisabledCopyMove
{
public:
    // Writes nothing yet.
    explicit AnimatedSpinner(std::ostream& output, bool animated = true);
    // Stops.
    ~AnimatedSpinner();

    // Shows the message; does nothing while running.
    void start(const std::string& message);
    // Ends the frames and clears the line; does nothing while stopped.
    void stop();
    // Writes the text unchanged to the stream (which need not be the spinner's own) without it
    // landing inside the spinner's line: stop, write, start again with the last message.
    void print(std::ostream& stream, const std::string& text);
    // Stops, then writes a carriage return and the text, with no line end: a later call of
    // `show_progress` redraws it in place; `start`, `stop` and `print` end its line first (on a
    // person's terminal by clearing it, elsewhere with a line feed).
    void show_progress(const std::string& text);

private:
    // A plain line is written only when `announce`: not for the restart that follows a print.
    void start_unlocked(const std::string& message, bool announce);
    void stop_unlocked();
    void end_progress_line();
    void draw();
    void clear_line();

    static constexpr std::array<char, 4> frames{'|', '/', '-', '\\'};

    std::ostream& output;
    const bool animated;
    bool running{false};
    // A figure of progress is on the last line, not yet ended.
    bool progress_shown{false};
    std::string current_message;
    std::mutex mutex;
    std::condition_variable wake;
    std::thread drawing_thread;
    // A command's time-out stops the spinner from the timer's thread while the command's own
    // thread may be starting, stopping or printing: the public operations take turns.
    std::mutex operations;
};
} // namespace kestrovia
