// A second process for the transactional-write tests.
//   transactional_writer write <file> <fill character> <versions> <size>
//     writes <versions> times <size> bytes of the fill character to <file>, transactionally;
//   transactional_writer hold-lock <file>
//     takes the lock of <file> as a writer would, then dies without releasing it.
#include <kestrovia/logging/log.h>
#include <kestrovia/logging/standard_logger.h>
#include <kestrovia/utils/file_ops.h>

#include <QLockFile>
#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

int main(int argc, char* argv[])
{
    // Only trouble is worth reading in the test's output.
    kestrovia::logging::set_logger(
        std::make_shared<kestrovia::logging::StandardLogger>(kestrovia::logging::Level::warning));
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc == 6)
    {
        const auto file = QString::fromLocal8Bit(argv[2]);
        const std::string content(std::stoul(argv[5]), argv[3][0]);
        try
        {
            for (unsigned long i = 0, n = std::stoul(argv[4]); i < n; ++i)
                kestrovia::FileOps::instance().write_transactionally(file, content);
        }
        catch (const std::exception& e)
        {
            std::fprintf(stderr, "transactional_writer: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    if (mode == "hold-lock" && argc == 3)
    {
        QLockFile lock{QString::fromLocal8Bit(argv[2]) + ".lock"};
        if (!lock.tryLock(0))
            return 1;
        std::raise(SIGKILL);
    }
    std::fprintf(stderr,
                 "usage: transactional_writer write FILE CHAR VERSIONS SIZE | hold-lock FILE\n");
    return 2;
}
