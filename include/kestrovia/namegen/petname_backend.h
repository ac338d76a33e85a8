// The name generator's narrow interface: one state object and three plain operations on it
// (create, draw a name, release). Errors come back as a status and a text, never as exceptions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestrovia::namegen
{
// Opaque generator state: a lock, the random state, the word number and the separator.
struct PetnameBackend;

void release_petname_backend(PetnameBackend* backend) noexcept;

struct PetnameBackendRelease
{
    void operator()(PetnameBackend* backend) const noexcept { release_petname_backend(backend); }
};

// The single owning handle to a backend; destroying it releases the backend.
using PetnameBackendHandle = std::unique_ptr<PetnameBackend, PetnameBackendRelease>;

// What make_petname_backend gives back: a backend, or no backend and the text saying why.
struct PetnameBackendResult
{
    PetnameBackendHandle backend;
    std::string error;

    bool ok() const noexcept { return backend != nullptr; }
};

// word_number: how many words come before the animal (0, 1 or 2); separator: '-' or '_'.
// Two backends made with the same arguments produce the same names in the same order.
PetnameBackendResult make_petname_backend(std::int32_t word_number, char separator,
                                          std::uint64_t seed);

// Draws a new name. Safe to call from several threads on one backend.
std::string make_name(PetnameBackend& backend);

enum class WordList
{
    animals,
    adjectives,
    adverbs
};

// The constant list behind each kind of word: sorted, unique, lowercase a-z.
std::span<const std::string_view> word_list(WordList list) noexcept;
} // namespace kestrovia::namegen
