// Starts `sleep 1000` through the process factory, prints the child's pid and waits to be killed.
// With the argument "thread", the start happens on a thread that has ended before the pid is
// printed.
#include <kestrovia/process/process_factory.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    std::unique_ptr<kestrovia::Process> child;
    bool started = false;
    const auto start = [&]
    {
        child = kestrovia::ProcessFactory::instance().create_process("sleep", {"1000"});
        child->start();
        started = child->wait_for_started(30000);
    };
    if (argc > 1 && std::strcmp(argv[1], "thread") == 0)
        std::thread{start}.join();
    else
        start();
    if (!started)
        return 1;
    std::printf("%lld\n", static_cast<long long>(child->process_id()));
    std::fflush(stdout);
    for (;;)
        ::pause();
}
