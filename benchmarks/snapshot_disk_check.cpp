// Measures what the check of snapshot disks that are cut short costs an instance's load: a chain
// of N snapshot disks (qcow2 children over a VHDX base, each holding two written clusters under
// two L2 tables, as a guest's writes between snapshots leave them) and the live disk over them.
// Each round times, in an order that turns from round to round:
// - load: the opens that the load of the snapshots makes through the disk table (the live disk's
//   chain, then each snapshot disk and its parent), each of which checks the disk it opens;
// - check: the check alone, once for each disk;
// - qemu-img check: the tool's own check of each disk, the other way to find a disk cut short.
// Prints the medians of the wall time and of the processor time (this process's for the first
// two, the tool's for the third), which the machine's load changes less.
//
// Usage: snapshot_disk_check [disks, default 100] [rounds, default 5]
#include "fuzz/fuzz_input.h"
#include "guest_benchmark.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>
#include <kestrovia/platform/linux/virtdisk/disk_image.h>
#include <kestrovia/platform/linux/virtdisk/linux_virtdisk_api.h>

#include <QProcess>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using namespace kestrovia;
using Clock = std::chrono::steady_clock;

void run(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
    {
        std::fprintf(stderr, "%s %s failed: %s\n", program.toStdString().c_str(),
                     args.join(' ').toStdString().c_str(),
                     process.readAllStandardError().toStdString().c_str());
        std::exit(1);
    }
}

QString q(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

double seconds_of(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processor_seconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return seconds_of(usage);
}

struct Figures
{
    std::vector<double> wall_ms, processor_ms;
};

void measure(Figures& figures, int who, const std::function<void()>& work)
{
    const auto processor = processor_seconds(who);
    const auto start = Clock::now();
    work();
    figures.wall_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    figures.processor_ms.push_back((processor_seconds(who) - processor) * 1000);
}
} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // The daemon logs no debug lines by default: their cost is no part of its load.
    fuzz::quiet_logging();
    Singleton<hyperv::virtdisk::VirtDiskAPI>::replace<hyperv::virtdisk::LinuxVirtDiskAPI>();
    const auto& wrapper = hyperv::virtdisk::VirtDiskWrapper::instance();

    test::TempDir dir;
    run("qemu-img", {"create", "-q", "-f", "vhdx", q(dir / "base.vhdx"), "10G"});
    std::vector<fs::path> disks;
    auto parent = dir / "base.vhdx";
    auto format = QStringLiteral("vhdx");
    for (int i = 1; i <= count + 1; ++i)
    {
        const auto disk = i <= count ? dir / fmt::format("{}.avhdx", i) : dir / "live.avhdx";
        run("qemu-img", {"create", "-q", "-f", "qcow2", "-b", q(parent), "-F", format, q(disk)});
        const auto near = (static_cast<std::uint64_t>(i) * 8) % 4096;
        run("qemu-io", {"-f", "qcow2", "-c", QStringLiteral("write %1M 4k").arg(near), "-c",
                        QStringLiteral("write %1M 4k").arg(near + 4096), q(disk)});
        if (i <= count)
            disks.push_back(disk);
        parent = disk;
        format = QStringLiteral("qcow2");
    }
    const auto live = dir / "live.avhdx";

    const auto load = [&]
    {
        std::vector<fs::path> chain;
        if (wrapper.list_virtual_disk_chain(live, chain, {}).code != hyperv::S_OK)
            std::exit(1);
        for (const auto& disk : disks)
            if (!hyperv::virtdisk::get_virtual_disk_parent(disk))
                std::exit(1);
    };
    const auto check = [&]
    {
        for (const auto& disk : disks)
            if (hyperv::virtdisk::missing_part(disk, hyperv::virtdisk::probe_disk_image(disk)))
                std::exit(1);
    };
    const auto tool = [&]
    {
        for (const auto& disk : disks)
            run("qemu-img", {"check", "-q", q(disk)});
    };

    Figures loads, checks, tools;
    for (int round = 0; round < rounds; ++round)
    {
        std::vector<std::function<void()>> order{[&] { measure(loads, RUSAGE_SELF, load); },
                                                 [&] { measure(checks, RUSAGE_SELF, check); },
                                                 [&] { measure(tools, RUSAGE_CHILDREN, tool); }};
        std::rotate(order.begin(), order.begin() + round % 3, order.end());
        for (const auto& step : order)
            step();
    }

    double load_average[3]{};
    getloadavg(load_average, 3);
    using benchmark::median;
    fmt::print("{} snapshot disks, {} rounds, load average {:.2f} {:.2f} {:.2f}\n", count, rounds,
               load_average[0], load_average[1], load_average[2]);
    for (const auto& [name, figures] : {std::pair{"load (opens, each checked)", &loads},
                                        std::pair{"check alone, each disk once", &checks},
                                        std::pair{"qemu-img check, each disk", &tools}})
        fmt::print("{:30} wall {:8.1f} ms   processor {:8.1f} ms\n", name, median(figures->wall_ms),
                   median(figures->processor_ms));
    return 0;
}
