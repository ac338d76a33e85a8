// Turns a downloaded .xz image into the raw image beside it, reporting how much of the compressed
// input has been consumed. Every stream of the file is decoded, so a file of several streams
// yields all of its content. The blocks of a file that xz wrote on several cores are decoded on
// all of the host's, and runs of zeros become holes in the image file.
#pragma once

#include <filesystem>
#include <functional>
#include <lzma.h>

namespace kestrovia
{
class XzImageDecoder
{
public:
    // Called with the progress kind (always `extract_progress`) and a whole percentage, each time
    // the percentage changes. Its result is ignored: the decoding cannot be cancelled.
    using ProgressMonitor = std::function<bool(int, int)>;
    static constexpr int extract_progress = 1;

    // A dictionary larger than this is refused.
    static constexpr std::uint64_t dictionary_limit = 64 * 1024 * 1024;

    // Throws "xz decoder memory allocation failed" when the decoder cannot be made.
    XzImageDecoder();
    ~XzImageDecoder();
    XzImageDecoder(const XzImageDecoder&) = delete;
    XzImageDecoder& operator=(const XzImageDecoder&) = delete;

    // Decodes the whole file into `decoded_image_path`, creating or truncating it. Throws
    // std::runtime_error with the decoder's message on failure, leaving the partial output.
    // One decoding per decoder object.
    void decode_to_file(const std::filesystem::path& xz_file_path,
                        const std::filesystem::path& decoded_image_path,
                        const ProgressMonitor& monitor);

private:
    lzma_stream stream = LZMA_STREAM_INIT;
};
} // namespace kestrovia
