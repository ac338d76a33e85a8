// Measures how fast the image vault decodes and verifies a downloaded image: the .xz decoding of
// ImageVaultUtils::extract_file (through XzImageDecoder) beside `xz -dc -T0` and `xz -dc -T1`,
// on the test guest's own image and on a larger one made here, both in many blocks as xz -T0
// writes them, each decoded image checked against xz's, with the most memory the decoder held;
// then its SHA-256 and SHA-512 digests beside `sha256sum` and `sha512sum`.
//
// Usage: image_vault_throughput [size in MiB, default 1024] [work folder, default a temporary one]
//                               [--rounds N, default 3]
#include "benchmark_files.h"
#include "support/temp_dir.h"
#include "support/test_guest.h"

#include <kestrovia/image_vault/image_vault_utils.h>
#include <kestrovia/utils/xz_image_decoder.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace kv = kestrovia;

namespace
{
constexpr std::size_t mib = 1024 * 1024;

// Something like a disk image: runs of zeros (unused blocks), random data (compressed files) and
// repetitive text (logs, configuration, code), mixed per MiB.
void make_image(const fs::path& path, std::size_t size_mib)
{
    std::ofstream out{path, std::ios::binary};
    std::mt19937_64 random{2024};
    std::vector<char> block(mib);
    const std::string text = "kernel: eth0: link up, 1000 Mbps, full duplex; lpa 0x45E1\n";
    for (std::size_t i = 0; i < size_mib; ++i)
    {
        switch (i % 3)
        {
        case 0:
            std::fill(block.begin(), block.end(), '\0');
            break;
        case 1:
            for (std::size_t j = 0; j < block.size(); j += sizeof(std::uint64_t))
            {
                const auto word = random();
                std::memcpy(block.data() + j, &word, sizeof(word));
            }
            break;
        default:
            for (std::size_t j = 0; j < block.size(); ++j)
                block[j] = text[(j + i) % text.size()];
            break;
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!out)
        throw std::runtime_error{"cannot write " + path.string()};
}

double seconds_of(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a tool to its end, its standard output into `output` (or discarded).
void run(const QString& program, const QStringList& arguments,
         const std::optional<fs::path>& output = std::nullopt)
{
    QProcess process;
    process.setStandardOutputFile(output ? QString::fromStdString(output->string())
                                         : QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        throw std::runtime_error{fmt::format("{} failed: {}", program.toStdString(),
                                             process.readAllStandardError().toStdString())};
}

void report(const char* what, std::size_t bytes, double seconds)
{
    fmt::print("  {:<44} {:8.2f} s {:10.1f} MiB/s\n", what, seconds,
               static_cast<double>(bytes) / mib / seconds);
}
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median of `rounds` runs of `work`, in seconds.
double median_seconds(int rounds, const std::function<void()>& work)
{
    std::vector<double> runs;
    for (int i = 0; i < rounds; ++i)
        runs.push_back(seconds_of(work));
    return median(runs);
}

// Decodes one .xz image with xz on all cores, with xz on one, and through the image vault, and
// checks that the vault's image is byte for byte xz's.
void compare_decoding(const fs::path& compressed, const fs::path& work, int rounds)
{
    const auto& utils = kv::ImageVaultUtils::instance();
    const auto by_tool = work / "by-xz.img";
    const auto source = work / ("vault-" + compressed.filename().string());
    if (compressed != source)
        fs::copy_file(compressed, source, fs::copy_options::overwrite_existing);
    const auto decoded = fs::path{source}.replace_extension();

    const auto xz_with = [&](const QString& threads)
    {
        return [&, threads] {
            run("xz", {"-dc", threads, QString::fromStdString(source.string())}, by_tool);
        };
    };
    std::uint64_t peak_memory = 0;
    const auto through_vault = [&]
    {
        kv::XzImageDecoder decoder;
        utils.extract_file(
            source, [](int, int) { return true; }, false, decoder);
        peak_memory = std::max(peak_memory, decoder.peak_memory());
    };
    // xz on every core and the vault take turns, so that the machine's load and the writing back
    // of earlier output fall on both alike.
    std::vector<double> all_cores_runs, vault_runs;
    for (int round = 0; round < rounds; ++round)
    {
        all_cores_runs.push_back(seconds_of(xz_with("-T0")));
        vault_runs.push_back(seconds_of(through_vault));
    }
    const auto all_cores = median(all_cores_runs);
    const auto vault = median(vault_runs);
    const auto one_core = median_seconds(1, xz_with("-T1"));
    const auto bytes = fs::file_size(by_tool);
    if (!kv::benchmark::same_content(by_tool, decoded))
        throw std::runtime_error{"the vault's decoded image differs from xz's"};

    report("xz -dc -T0 (every core)", bytes, all_cores);
    report("xz -dc -T1 (one core, one run)", bytes, one_core);
    report("ImageVaultUtils::extract_file", bytes, vault);
    fmt::print("  the vault decodes at {:.2f}x the speed of xz -dc -T0 ({} threads); the decoded "
               "image is identical to xz's\n",
               all_cores / vault, std::thread::hardware_concurrency());
    fmt::print("  the vault's decoder held at most {:.1f} MiB (its threads' limit: {} MiB)\n",
               static_cast<double>(peak_memory) / mib,
               kv::XzImageDecoder::threaded_memory_limit / mib);
    fs::remove(by_tool);
    fs::remove(decoded);
    fs::remove(source);
}

// The blocks of an .xz file, as xz lists them.
std::string block_count(const fs::path& compressed)
{
    QProcess process;
    process.start("xz", {"--robot", "--list", QString::fromStdString(compressed.string())});
    process.waitForFinished(-1);
    for (const auto& line : QString{process.readAllStandardOutput()}.split('\n'))
        if (line.startsWith("file\t"))
            return line.split('\t').value(2).toStdString();
    return "?";
}
} // namespace

int main(int argc, char* argv[])
try
{
    std::size_t size_mib = 1024;
    int rounds = 3;
    std::optional<fs::path> folder;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::stoi(argv[++i]));
        else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos)
            size_mib = std::stoul(arg);
        else
            folder = arg;
    }
    std::optional<kv::test::TempDir> temporary;
    const fs::path work = folder ? *folder : temporary.emplace().path();
    fs::create_directories(work);

    fmt::print("Decoding (MiB/s of decoded image, median of {} runs)\n", rounds);
    const auto& guest = kv::test::test_guest_image();
    fmt::print("The test guest's image, {} ({} blocks, {} bytes):\n", guest.raw_xz.string(),
               block_count(guest.raw_xz), fs::file_size(guest.raw_xz));
    compare_decoding(guest.raw_xz, work, rounds);

    const auto image = work / "image.img";
    const auto compressed = work / "image.img.xz";
    fmt::print("\nMaking a {} MiB image and its .xz form in blocks, as xz -T0 writes them, in "
               "{}\n",
               size_mib, work.string());
    make_image(image, size_mib);
    run("xz", {"-T0", "-6", "-k", "-f", QString::fromStdString(image.string())});
    const auto image_bytes = fs::file_size(image);
    fmt::print("A {} MiB image ({} blocks, {} bytes compressed):\n", size_mib,
               block_count(compressed), fs::file_size(compressed));
    compare_decoding(compressed, work, rounds);
    fs::remove(compressed);

    const auto& utils = kv::ImageVaultUtils::instance();
    fmt::print("\nVerifying (MiB/s of image)\n");
    std::string vault_digest;
    report("sha256sum", image_bytes,
           seconds_of([&] { run("sha256sum", {QString::fromStdString(image.string())}); }));
    report("ImageVaultUtils::hash_file (SHA-256)", image_bytes,
           seconds_of([&] { vault_digest = utils.hash_file(image, kv::HashAlgorithm::sha256); }));
    report("sha512sum", image_bytes,
           seconds_of([&] { run("sha512sum", {QString::fromStdString(image.string())}); }));
    report("ImageVaultUtils::hash_file (SHA-512)", image_bytes,
           seconds_of([&] { utils.hash_file(image, kv::HashAlgorithm::sha512); }));
    report("ImageVaultUtils::check_file_hash (SHA-256)", image_bytes,
           seconds_of([&] { utils.check_file_hash(image, vault_digest); }));
    return 0;
}
catch (const std::exception& e)
{
    std::fprintf(stderr, "image_vault_throughput: %s\n", e.what());
    return 1;
}
