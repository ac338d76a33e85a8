// Joins the threads that cannot be joined where they are let go of. An object that owns a thread
// and is destroyed on that very thread (its last user was a task of its own) cannot join it, and
// detaching would leave a thread that nobody waits for, which may still run while the process
// exits. It hands the thread over instead: the reaper joins it on a thread of its own once it has
// ended. That thread lives as long as the process and is joined at its exit, after every thread
// handed to it, which must therefore end by themselves soon after they are handed over.
#pragma once

#include <thread>

namespace kestrovia::utils
{
// Joins `thread` here, or hands it to the reaper when this is that thread.
void join_or_hand_over(std::thread& thread);
// Hands `thread` to the reaper, which joins it once it has ended.
void hand_over_thread(std::thread thread);
} // namespace kestrovia::utils
