#include <kestrovia/namegen/petname_backend.h>

#include <array>
#include <bit>
#include <mutex>

namespace kestrovia::namegen
{
namespace
{
constexpr std::string_view animals[] = {
#include "words/animals.inc"
};
constexpr std::string_view adjectives[] = {
#include "words/adjectives.inc"
};
constexpr std::string_view adverbs[] = {
#include "words/adverbs.inc"
};

// xoshiro256++, seeded with the first four outputs of SplitMix64.
class Xoshiro256PlusPlus
{
public:
    explicit Xoshiro256PlusPlus(std::uint64_t seed) noexcept
    {
        for (auto& word : state)
        {
            seed += 0x9e3779b97f4a7c15;
            auto z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
            z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
            word = z ^ (z >> 31);
        }
    }

    std::uint64_t next() noexcept
    {
        const auto result = std::rotl(state[0] + state[3], 23) + state[0];
        const auto t = state[1] << 17;
        state[2] ^= state[0];
        state[3] ^= state[1];
        state[1] ^= state[2];
        state[0] ^= state[3];
        state[2] ^= t;
        state[3] = std::rotl(state[3], 45);
        return result;
    }

    std::uint32_t next_u32() noexcept { return static_cast<std::uint32_t>(next() >> 32); }

    // An unbiased index below n: the high half of a 32x32 product, corrected by one more draw
    // when the low half is close enough to a boundary for the carry to matter.
    std::uint32_t below(std::uint32_t n) noexcept
    {
        const auto m = std::uint64_t{next_u32()} * n;
        auto index = static_cast<std::uint32_t>(m >> 32);
        const auto low = static_cast<std::uint32_t>(m);
        if (low > 0u - n) // 2^32 - n, in 32-bit arithmetic
        {
            const auto carry = static_cast<std::uint32_t>((std::uint64_t{next_u32()} * n) >> 32);
            if (std::uint64_t{low} + carry >= (std::uint64_t{1} << 32))
                ++index;
        }
        return index;
    }

private:
    std::array<std::uint64_t, 4> state{};
};

// The lists a name draws from, in the order its words appear, for each word number.
constexpr std::array<std::array<WordList, 3>, 3> tables{{
    {WordList::animals},
    {WordList::adjectives, WordList::animals},
    {WordList::adverbs, WordList::adjectives, WordList::animals},
}};
} // namespace

struct PetnameBackend
{
    PetnameBackend(std::int32_t word_number, char separator, std::uint64_t seed)
        : random{seed}, word_number{word_number}, separator{separator}
    {
    }

    std::mutex lock;
    Xoshiro256PlusPlus random;
    std::int32_t word_number;
    char separator;
};

void release_petname_backend(PetnameBackend* backend) noexcept
{
    delete backend;
}

PetnameBackendResult make_petname_backend(std::int32_t word_number, char separator,
                                          std::uint64_t seed)
{
    if (separator != '-' && separator != '_')
        return {nullptr, "Invalid separator, ASCII code: " +
                             std::to_string(static_cast<signed char>(separator))};
    if (static_cast<std::uint32_t>(word_number) >= tables.size())
        return {nullptr, "Invalid word number: " + std::to_string(word_number)};
    return {PetnameBackendHandle{new PetnameBackend{word_number, separator, seed}}, {}};
}

std::string make_name(PetnameBackend& backend)
{
    const auto& table = tables[static_cast<std::size_t>(backend.word_number)];
    const auto words = static_cast<std::size_t>(backend.word_number) + 1;

    std::string name;
    const std::lock_guard guard{backend.lock};
    for (std::size_t i = 0; i < words; ++i)
    {
        const auto list = word_list(table[i]);
        if (i > 0)
            name += backend.separator;
        name += list[backend.random.below(static_cast<std::uint32_t>(list.size()))];
    }
    return name;
}

std::span<const std::string_view> word_list(WordList list) noexcept
{
    switch (list)
    {
    case WordList::animals:
        return animals;
    case WordList::adjectives:
        return adjectives;
    case WordList::adverbs:
        return adverbs;
    }
    return {};
}
} // namespace kestrovia::namegen
