// Measures how fast the image vault decodes and verifies a downloaded image: the .xz decoding of
// ImageVaultUtils::extract_file (through XzImageDecoder) beside `xz -dc`, and its SHA-256 and
// SHA-512 digests beside `sha256sum` and `sha512sum`, all on the same file.
//
// Usage: image_vault_throughput [size in MiB, default 1024] [work folder, default a temporary one]
#include "support/temp_dir.h"

#include <kestrovia/image_vault/image_vault_utils.h>
#include <kestrovia/utils/xz_image_decoder.h>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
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
} // namespace

int main(int argc, char* argv[])
try
{
    const std::size_t size_mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    std::optional<kv::test::TempDir> temporary;
    const fs::path work = argc > 2 ? fs::path{argv[2]} : temporary.emplace().path();
    fs::create_directories(work);

    const auto image = work / "image.img";
    const auto compressed = work / "image.img.xz";
    fmt::print("Making a {} MiB image and its .xz form (one stream, as image servers publish "
               "them) in {}\n",
               size_mib, work.string());
    make_image(image, size_mib);
    run("xz", {"-T1", "-1", "-k", "-f", QString::fromStdString(image.string())});
    const auto image_bytes = fs::file_size(image);
    fmt::print("  {} bytes, {} compressed\n\n", image_bytes, fs::file_size(compressed));

    const auto& utils = kv::ImageVaultUtils::instance();
    fmt::print("Decoding (MiB/s of decoded image)\n");
    const auto decoded_by_tool = work / "by-xz.img";
    report("xz -dc", image_bytes,
           seconds_of(
               [&] {
                   run("xz", {"-dc", QString::fromStdString(compressed.string())}, decoded_by_tool);
               }));
    fs::remove(decoded_by_tool);
    fs::rename(image, work / "original.img");
    report("ImageVaultUtils::extract_file", image_bytes,
           seconds_of(
               [&]
               {
                   kv::XzImageDecoder decoder;
                   utils.extract_file(
                       compressed, [](int, int) { return true; }, false, decoder);
               }));
    if (fs::file_size(image) != image_bytes)
        throw std::runtime_error{"the decoded image has the wrong size"};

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
           seconds_of([&] { utils.check_file_hash(work / "original.img", vault_digest); }));
    return 0;
}
catch (const std::exception& e)
{
    std::fprintf(stderr, "image_vault_throughput: %s\n", e.what());
    return 1;
}
