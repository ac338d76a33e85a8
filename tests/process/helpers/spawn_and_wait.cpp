// Starts `sleep 1000` through the process factory, prints the child's pid and waits to be killed.
#include <kestrovia/process/process_factory.h>

#include <cstdio>
#include <unistd.h>

int main()
{
    auto child = kestrovia::ProcessFactory::instance().create_process("sleep", {"1000"});
    child->start();
    if (!child->wait_for_started(30000))
        return 1;
    std::printf("%lld\n", static_cast<long long>(child->process_id()));
    std::fflush(stdout);
    for (;;)
        ::pause();
}
