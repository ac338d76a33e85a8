#include <kestrovia/utils/xz_image_decoder.h>

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace kestrovia
{
namespace
{
constexpr std::size_t buffer_size = 0x10000;

// The decoder's memory is the dictionary plus its own tables; a stream made with the largest
// common dictionary (64 MiB, as xz -9 uses) must still pass.
constexpr std::uint64_t memory_limit = XzImageDecoder::dictionary_limit + 1024 * 1024;

[[noreturn]] void throw_for(lzma_ret result)
{
    switch (result)
    {
    case LZMA_MEM_ERROR:
        throw std::runtime_error{"xz decoder memory allocation failed"};
    case LZMA_MEMLIMIT_ERROR:
        throw std::runtime_error{"xz decoder memory usage limit reached"};
    case LZMA_FORMAT_ERROR:
        throw std::runtime_error{"not a xz file"};
    case LZMA_OPTIONS_ERROR:
        throw std::runtime_error{"unsupported options in the xz headers"};
    case LZMA_DATA_ERROR:
    case LZMA_BUF_ERROR: // the input ended before the stream did
        throw std::runtime_error{"xz file is corrupt"};
    default:
        throw std::runtime_error{"xz decoder unhandled error condition"};
    }
}

void write_out(std::ofstream& out, const std::vector<std::uint8_t>& buffer, std::size_t count,
               const std::filesystem::path& path)
{
    out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(count));
    // A short write would otherwise end as a truncated image that looks decoded.
    if (!out)
        throw std::runtime_error{fmt::format("failed to write to {}", path.string())};
}
} // namespace

XzImageDecoder::XzImageDecoder()
{
    if (const auto result = lzma_stream_decoder(&stream, memory_limit, LZMA_CONCATENATED);
        result != LZMA_OK)
        throw_for(result);
}

XzImageDecoder::~XzImageDecoder()
{
    lzma_end(&stream);
}

void XzImageDecoder::decode_to_file(const std::filesystem::path& xz_file_path,
                                    const std::filesystem::path& decoded_image_path,
                                    const ProgressMonitor& monitor)
{
    std::ifstream in{xz_file_path, std::ios::in | std::ios::binary};
    if (!in.is_open())
        throw std::runtime_error{
            fmt::format("failed to open {} for reading", xz_file_path.string())};

    std::ofstream out{decoded_image_path, std::ios::out | std::ios::binary | std::ios::trunc};
    if (!out.is_open())
        throw std::runtime_error{
            fmt::format("failed to open {} for writing", decoded_image_path.string())};

    std::vector<std::uint8_t> input(buffer_size), output(buffer_size);
    stream.next_in = input.data();
    stream.avail_in = 0;
    stream.next_out = output.data();
    stream.avail_out = buffer_size;

    const auto file_size = std::filesystem::file_size(xz_file_path);
    std::uintmax_t consumed = 0;
    int last_percentage = -1;

    for (;;)
    {
        if (stream.avail_in == 0 && !in.eof())
        {
            in.read(reinterpret_cast<char*>(input.data()), buffer_size);
            const auto read = static_cast<std::size_t>(in.gcount());
            stream.next_in = input.data();
            stream.avail_in = read;
            consumed += read;

            // An empty file has nothing left to consume: it counts as all of it.
            const auto percentage = file_size == 0
                                        ? 100
                                        : static_cast<int>(static_cast<float>(consumed) /
                                                           static_cast<float>(file_size) * 100);
            if (percentage != last_percentage)
            {
                if (monitor)
                    monitor(extract_progress, percentage);
                last_percentage = percentage;
            }
        }

        // Only a finishing call lets the decoder tell the end of the last stream from an input
        // cut short.
        const auto action = in.eof() ? LZMA_FINISH : LZMA_RUN;
        const auto result = lzma_code(&stream, action);

        if (result == LZMA_OK)
        {
            if (stream.avail_out == 0)
            {
                write_out(out, output, buffer_size, decoded_image_path);
                stream.next_out = output.data();
                stream.avail_out = buffer_size;
            }
            continue;
        }
        if (result != LZMA_STREAM_END)
            throw_for(result);

        write_out(out, output, buffer_size - stream.avail_out, decoded_image_path);
        out.close();
        if (!out)
            throw std::runtime_error{
                fmt::format("failed to write to {}", decoded_image_path.string())};
        return;
    }
}
} // namespace kestrovia
