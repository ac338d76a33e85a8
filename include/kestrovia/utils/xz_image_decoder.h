// Turns a downloaded .xz image into the raw image beside it, reporting how much of the compressed
// input has been consumed. Every stream of the file is decoded, so a file of several streams
// yields all of its content. The blocks of a file that xz wrote on several cores are decoded on
// as many of the host's as a fixed memory budget allows, and runs of zeros become holes in the
// image file.
//
// The decoder is liblzma. A single stream only would give a truncated image that looks decoded,
// and one thread would decode at a fraction of the speed of `xz -dc -T0`. The image is written in
// pieces of 1 MiB. The dictionary limit of 64 MiB holds (read from the block headers), and the
// threads together never take more than `threaded_memory_limit` (512 MiB), whatever the host's
// memory: above it liblzma starts fewer of them, down to one.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <lzma.h>

namespace kestrovia
{
class NamedFd;

class XzImageDecoder
{
public:
    // Called with the progress kind (always `extract_progress`) and a whole percentage, each time
    // the percentage changes. Its result is ignored: the decoding cannot be cancelled.
    using ProgressMonitor = std::function<bool(int, int)>;
    static constexpr int extract_progress = 1;

    // A dictionary larger than this is refused.
    static constexpr std::uint64_t dictionary_limit = 64 * 1024 * 1024;
    // The most memory that decoding on several threads may take, whatever the host's size: each
    // thread holds a block's input and output besides its dictionary, and images are decoded
    // beside running guests. A file whose blocks would need more on every core is decoded on
    // fewer threads, down to one; one thread needs no more than its dictionary.
    static constexpr std::uint64_t threaded_memory_limit = 512 * 1024 * 1024;

    // Throws "xz decoder memory allocation failed" when the decoder cannot be made.
    // `threads_memory` bounds the threads as threaded_memory_limit does.
    explicit XzImageDecoder(std::uint64_t threads_memory = threaded_memory_limit);
    ~XzImageDecoder();
    XzImageDecoder(const XzImageDecoder&) = delete;
    XzImageDecoder& operator=(const XzImageDecoder&) = delete;

    // Decodes the whole file into the file open for writing on `decoded_image.fd`, from its
    // start, replacing what it held; its path only names it in messages and is never opened, so
    // that nothing put under that name after the caller made the file is written through.
    // The source must be a regular file (a pipe or a folder is refused unread). Throws
    // std::runtime_error with the decoder's message on failure, leaving the partial output.
    // One decoding per decoder object.
    void decode_to_file(const std::filesystem::path& xz_file_path, const NamedFd& decoded_image,
                        const ProgressMonitor& monitor);

    // The most memory the decoder has held at once so far, in bytes, as it allocated it.
    std::uint64_t peak_memory() const noexcept { return memory.peak.load(); }

private:
    // Counts what the decoder allocates, from any of its threads.
    struct MemoryCount
    {
        std::atomic<std::uint64_t> in_use{0};
        std::atomic<std::uint64_t> peak{0};
    };
    static void* allocate(void* count, std::size_t members, std::size_t size);
    static void release(void* count, void* memory);

    const std::uint64_t threads_memory;
    MemoryCount memory;
    lzma_allocator allocator{&XzImageDecoder::allocate, &XzImageDecoder::release, &memory};
    lzma_stream stream = LZMA_STREAM_INIT;
};
} // namespace kestrovia
