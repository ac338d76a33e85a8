// Memory and disk sizes: parsed from texts such as 1234B, 42MiB or 0.5G (1024-based units),
// counted in bytes, and rendered as a short text with a binary unit.
#pragma once

#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrovia
{
class InvalidMemorySizeException : public std::runtime_error
{
public:
    explicit InvalidMemorySizeException(const std::string& value);
};

// The byte count of a size text; throws InvalidMemorySizeException for a text that is not a
// size, or whose count does not fit 64 signed bits.
std::int64_t in_bytes(const std::string& value);

class MemorySize
{
public:
    MemorySize() noexcept = default;
    explicit MemorySize(const std::string& value);
    static MemorySize from_bytes(std::int64_t bytes) noexcept;

    std::int64_t in_bytes() const noexcept;
    std::int64_t in_kilobytes() const noexcept;
    std::int64_t in_megabytes() const noexcept;
    std::int64_t in_gigabytes() const noexcept;

    // The size in the largest of GiB, MiB and KiB that it reaches, with `precision` decimals
    // ("1.0GiB"), or a plain byte count below 1 KiB ("1023B"). With `trim_zeros`, trailing zeros
    // and then a trailing point are dropped from the number.
    std::string human_readable(unsigned int precision = 1, bool trim_zeros = false) const;

    friend auto operator<=>(const MemorySize&, const MemorySize&) = default;

private:
    std::int64_t bytes = 0;
};
} // namespace kestrovia
