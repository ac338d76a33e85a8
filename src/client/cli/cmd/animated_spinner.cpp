#include <kestrovia/client/cli/cmd/animated_spinner.h>

#include <chrono>

namespace kestrovia
{
AnimatedSpinner::AnimatedSpinner(std::ostream& output, bool animated)
    : output{output}, animated{animated}
{
}

AnimatedSpinner::~AnimatedSpinner()
{
    stop();
}

void AnimatedSpinner::start(const std::string& message)
{
    const std::lock_guard turn{operations};
    start_unlocked(message, true);
}

void AnimatedSpinner::stop()
{
    const std::lock_guard turn{operations};
    stop_unlocked();
}

void AnimatedSpinner::print(std::ostream& stream, const std::string& text)
{
    const std::lock_guard turn{operations};
    stop_unlocked();
    stream << text;
    if (!current_message.empty())
        start_unlocked(current_message, false);
}

void AnimatedSpinner::show_progress(const std::string& text)
{
    const std::lock_guard turn{operations};
    // A figure shown before is drawn over, not ended.
    progress_shown = false;
    stop_unlocked();
    output << '\r' << text << std::flush;
    progress_shown = true;
}

void AnimatedSpinner::end_progress_line()
{
    if (!progress_shown)
        return;
    progress_shown = false;
    if (animated)
        clear_line();
    else
        output << '\n' << std::flush;
}

void AnimatedSpinner::start_unlocked(const std::string& message, bool announce)
{
    std::unique_lock lock{mutex};
    if (running)
        return;
    end_progress_line();

    current_message = message;
    running = true;

    if (!animated)
    {
        // A restart after a printed text goes on with the same message: nothing new to say.
        if (announce)
            output << message << "\n" << std::flush;
        return;
    }

    clear_line();
    output << message << "  " << std::flush;
    // The thread waits for the lock, so the whole message is out before the first frame.
    drawing_thread = std::thread{&AnimatedSpinner::draw, this};
}

void AnimatedSpinner::stop_unlocked()
{
    {
        const std::lock_guard lock{mutex};
        end_progress_line();
        if (!running)
            return;
        running = false;
        wake.notify_one();
    }

    if (!animated)
        return;
    if (drawing_thread.joinable())
        drawing_thread.join();
    clear_line();
}

void AnimatedSpinner::draw()
{
    std::unique_lock lock{mutex};
    std::size_t frame = 0;
    while (running)
    {
        frame = (frame + 1) % frames.size();
        output << '\b' << frames[frame] << std::flush;
        wake.wait_for(lock, std::chrono::milliseconds{100});
    }
    output << "\b " << std::flush;
}

void AnimatedSpinner::clear_line()
{
    // Erase the line and go up, then down to the start of the next: the cursor ends at column 0
    // of the erased line.
    output << "\x1B[2K\x1B[0A"
           << "\x1B[0E" << std::flush;
}
} // namespace kestrovia
