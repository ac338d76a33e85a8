#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/unique_fd.h>
#include <kestrovia/utils/xz_image_decoder.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrovia
{
namespace
{
constexpr std::size_t buffer_size = 0x10000;
// The decoded data leaves in larger pieces: the threads hand over whole blocks, and fewer writes
// keep up with them.
constexpr std::size_t output_size = 0x100000;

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

// The compressed file, read by position. It is opened without waiting and must be a regular
// file: a pipe or a device under an image's name would hold the decoding (and its request)
// forever, and a folder has no content to decode.
class InputFile
{
public:
    explicit InputFile(const std::filesystem::path& path)
        : path{path}, fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)}
    {
        struct stat status
        {
        };
        if (!fd || ::fstat(fd.get(), &status) != 0)
            throw std::runtime_error{fmt::format("failed to open {} for reading", path.string())};
        if (!S_ISREG(status.st_mode))
            throw std::runtime_error{fmt::format(
                "failed to open {} for reading: it is not a regular file", path.string())};
        file_size = static_cast<std::uint64_t>(status.st_size);
    }

    std::uint64_t size() const noexcept { return file_size; }

    // Up to `count` bytes at `offset`: fewer only at the end of the file.
    std::size_t read(std::uint64_t offset, std::uint8_t* data, std::size_t count) const
    {
        std::size_t done = 0;
        while (done < count)
        {
            const auto got =
                ::pread(fd.get(), data + done, count - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw std::runtime_error{
                    fmt::format("failed to read {}: {}", path.string(), std::strerror(errno))};
            if (got == 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

private:
    const std::filesystem::path& path;
    const utils::UniqueFd fd;
    std::uint64_t file_size = 0;
};

// Reads `count` bytes at `offset`; false when the file does not hold them.
bool read_at(const InputFile& in, std::uint64_t offset, std::uint8_t* data, std::size_t count)
{
    return in.read(offset, data, count) == count;
}

struct IndexDeleter
{
    void operator()(lzma_index* index) const noexcept { lzma_index_end(index, nullptr); }
};
using IndexPtr = std::unique_ptr<lzma_index, IndexDeleter>;

// The index of every stream of the file, read from their footers: empty when the file is no
// whole .xz file (cut short, damaged, not one at all).
IndexPtr read_index(const InputFile& in, std::uint64_t file_size)
{
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_index* index = nullptr;
    if (lzma_file_info_decoder(&stream, &index, memory_limit, file_size) != LZMA_OK)
        return {};
    std::vector<std::uint8_t> buffer(buffer_size);
    std::uint64_t position = 0;
    lzma_ret result = LZMA_OK;
    while (result == LZMA_OK || result == LZMA_SEEK_NEEDED)
    {
        if (result == LZMA_SEEK_NEEDED)
        {
            position = stream.seek_pos;
            stream.avail_in = 0;
        }
        if (stream.avail_in == 0)
        {
            const auto count = static_cast<std::size_t>(
                std::min<std::uint64_t>(buffer_size, file_size - std::min(position, file_size)));
            if (count == 0 || !read_at(in, position, buffer.data(), count))
                break;
            position += count;
            stream.next_in = buffer.data();
            stream.avail_in = count;
        }
        result = lzma_code(&stream, LZMA_RUN);
    }
    lzma_end(&stream);
    if (result != LZMA_STREAM_END)
        return {};
    return IndexPtr{index};
}

// Whether every block of the file has a dictionary within the limit, as its header says; empty
// when a header cannot be read.
std::optional<bool> dictionaries_within_limit(const InputFile& in, const lzma_index* index)
{
    lzma_index_iter block;
    lzma_index_iter_init(&block, index);
    std::vector<std::uint8_t> header(LZMA_BLOCK_HEADER_SIZE_MAX);
    while (!lzma_index_iter_next(&block, LZMA_INDEX_ITER_BLOCK))
    {
        const auto offset = block.block.compressed_file_offset;
        if (!read_at(in, offset, header.data(), 1))
            return std::nullopt;
        lzma_filter filters[LZMA_FILTERS_MAX + 1];
        lzma_block options{};
        options.version = 1;
        options.header_size = lzma_block_header_size_decode(header[0]);
        options.check = block.stream.flags->check;
        options.filters = filters;
        if (!read_at(in, offset, header.data(), options.header_size) ||
            lzma_block_header_decode(&options, nullptr, header.data()) != LZMA_OK)
            return std::nullopt;
        bool within = true;
        for (const auto* filter = filters; filter->id != LZMA_VLI_UNKNOWN; ++filter)
            if ((filter->id == LZMA_FILTER_LZMA2 || filter->id == LZMA_FILTER_LZMA1) &&
                static_cast<const lzma_options_lzma*>(filter->options)->dict_size >
                    XzImageDecoder::dictionary_limit)
                within = false;
        lzma_filters_free(filters, nullptr);
        if (!within)
            return false;
    }
    return true;
}

// Decodes the blocks on as many of the host's cores as `threads_memory` allows, when the file's
// index says where they are and every dictionary is within the limit. A file whose index cannot
// be read is left to the single-threaded decoder, which says what is wrong with it.
void prepare_threads(lzma_stream& stream, const InputFile& in, std::uint64_t file_size,
                     std::uint64_t threads_memory)
{
    const auto threads = std::max<std::uint32_t>(1, lzma_cputhreads());
    const auto index = read_index(in, file_size);
    const auto within = index ? dictionaries_within_limit(in, index.get()) : std::nullopt;
    if (within == false)
        throw_for(LZMA_MEMLIMIT_ERROR);
    if (!within || threads == 1)
        return;

    lzma_mt options{};
    options.flags = LZMA_CONCATENATED;
    options.threads = threads;
    // Above the first limit the decoder starts fewer threads, down to decoding on the calling
    // one; the second only stops a file that one thread could not decode within the dictionary
    // limit, which the headers have shown not to be the case.
    options.memlimit_threading = threads_memory;
    options.memlimit_stop = std::max(threads_memory, memory_limit);
    // Without a time-out, each call returns once its input is taken or its output is full.
    options.timeout = 0;
    if (lzma_stream_decoder_mt(&stream, &options) != LZMA_OK &&
        lzma_stream_decoder(&stream, memory_limit, LZMA_CONCATENATED) != LZMA_OK)
        throw_for(LZMA_MEM_ERROR);
}

bool all_zero(const std::uint8_t* data, std::size_t count)
{
    return count == 0 || (data[0] == 0 && std::memcmp(data, data + 1, count - 1) == 0);
}

// Writes the decoded image, leaving each whole page of zeros as a hole for the file system to
// fill: a disk image is mostly zeros, and the file reads the same while its writing costs less
// time and disk.
class ImageWriter
{
public:
    explicit ImageWriter(const NamedFd& file) : file{file}
    {
        if (file.fd == -1 || ::ftruncate(file.fd, 0) != 0 || ::lseek(file.fd, 0, SEEK_SET) != 0)
            throw std::runtime_error{
                fmt::format("failed to open {} for writing", file.path.string())};
    }

    void write(const std::uint8_t* data, std::size_t count)
    {
        for (std::size_t start = 0; start < count;)
        {
            // A run of pages that are all zeros, or of pages that are not.
            const bool zero = all_zero(data + start, piece_end(start, count) - start);
            auto end = start;
            while (end < count && all_zero(data + end, piece_end(end, count) - end) == zero)
                end = piece_end(end, count);
            if (zero)
            {
                if (::lseek(file.fd, static_cast<off_t>(end - start), SEEK_CUR) == -1)
                    fail();
            }
            else
                write_all(data + start, end - start);
            start = end;
        }
        position += count;
    }

    // Gives the file the length of the image, also where it ends in a hole.
    void finish()
    {
        struct stat status
        {
        };
        if (::fstat(file.fd, &status) != 0)
            fail();
        if (static_cast<std::uintmax_t>(status.st_size) != position &&
            ::ftruncate(file.fd, static_cast<off_t>(position)) != 0)
            fail();
    }

private:
    static constexpr std::size_t page = 4096;

    // A short write would otherwise end as a truncated image that looks decoded.
    void write_all(const std::uint8_t* data, std::size_t count)
    {
        while (count > 0)
        {
            const auto written = ::write(file.fd, data, count);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                fail(written == 0 ? ENOSPC : errno);
            data += written;
            count -= static_cast<std::size_t>(written);
        }
    }

    [[noreturn]] void fail(int error = errno) const
    {
        throw std::runtime_error{fmt::format("failed to write to {}: {}", file.path.string(),
                                             write_failure_reason(file.path, error))};
    }

    // Where the page that holds data[at] ends, within the `count` bytes given.
    std::size_t piece_end(std::size_t at, std::size_t count) const
    {
        return std::min(count, at + page - (position + at) % page);
    }

    const NamedFd& file;
    std::uintmax_t position = 0;
};
} // namespace

// Each allocation carries its size in front of it, so that its release can count it out.
void* XzImageDecoder::allocate(void* count, std::size_t members, std::size_t size)
{
    constexpr auto header = alignof(std::max_align_t);
    if (size != 0 && members > (SIZE_MAX - header) / size)
        return nullptr;
    const auto bytes = members * size;
    auto* block = static_cast<unsigned char*>(std::malloc(header + bytes));
    if (!block)
        return nullptr;
    std::memcpy(block, &bytes, sizeof bytes);
    auto& memory = *static_cast<MemoryCount*>(count);
    const auto in_use = memory.in_use.fetch_add(bytes) + bytes;
    auto peak = memory.peak.load();
    while (peak < in_use && !memory.peak.compare_exchange_weak(peak, in_use))
    {
    }
    return block + header;
}

void XzImageDecoder::release(void* count, void* memory)
{
    if (!memory)
        return;
    constexpr auto header = alignof(std::max_align_t);
    auto* block = static_cast<unsigned char*>(memory) - header;
    std::size_t bytes = 0;
    std::memcpy(&bytes, block, sizeof bytes);
    static_cast<MemoryCount*>(count)->in_use.fetch_sub(bytes);
    std::free(block);
}

XzImageDecoder::XzImageDecoder(std::uint64_t threads_memory) : threads_memory{threads_memory}
{
    stream.allocator = &allocator;
    if (const auto result = lzma_stream_decoder(&stream, memory_limit, LZMA_CONCATENATED);
        result != LZMA_OK)
        throw_for(result);
}

XzImageDecoder::~XzImageDecoder()
{
    lzma_end(&stream);
}

void XzImageDecoder::decode_to_file(const std::filesystem::path& xz_file_path,
                                    const NamedFd& decoded_image, const ProgressMonitor& monitor)
{
    const InputFile in{xz_file_path};
    ImageWriter out{decoded_image};

    std::vector<std::uint8_t> input(buffer_size), output(output_size);
    stream.next_in = input.data();
    stream.avail_in = 0;
    stream.next_out = output.data();
    stream.avail_out = output_size;

    const auto file_size = in.size();
    prepare_threads(stream, in, file_size, threads_memory);
    std::uintmax_t consumed = 0;
    bool at_end = false;
    int last_percentage = -1;

    for (;;)
    {
        if (stream.avail_in == 0 && !at_end)
        {
            const auto read = in.read(consumed, input.data(), buffer_size);
            at_end = read < buffer_size;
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
        const auto action = at_end ? LZMA_FINISH : LZMA_RUN;
        const auto result = lzma_code(&stream, action);

        if (result == LZMA_OK)
        {
            if (stream.avail_out == 0)
            {
                out.write(output.data(), output_size);
                stream.next_out = output.data();
                stream.avail_out = output_size;
            }
            continue;
        }
        if (result != LZMA_STREAM_END)
            throw_for(result);

        out.write(output.data(), output_size - stream.avail_out);
        out.finish();
        return;
    }
}
} // namespace kestrovia
