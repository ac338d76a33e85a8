/*
 * Checks the name backend on three levels: the word lists as data, the names drawn from them for
 * fixed seeds, and the factory's refusals and behaviour under threads. make_petname_backend
 * returns either a backend or an error text, and make_name then draws a name and moves that
 * backend's random state on. What a test sees therefore depends on how many draws the same backend
 * has made before. The membership checks search by halves, so they rely on the sorted order that
 * the first test establishes.
 */
#include <kestrovia/namegen/petname_backend.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using namespace kestrovia::namegen;
using testing::ElementsAreArray;
using testing::UnorderedElementsAreArray;

namespace
{
PetnameBackendHandle backend_or_fail(std::int32_t word_number, char separator, std::uint64_t seed)
{
    // EXPECT is used because ASSERT ends its function with a bare return, which does not compile
    // where a value is returned. A failure is recorded and the function still returns.
    auto result = make_petname_backend(word_number, separator, seed);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_TRUE(result.error.empty());
    return std::move(result.backend);
}

std::vector<std::string> names(PetnameBackend& backend, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(make_name(backend));
    return out;
}

std::vector<std::string> split(const std::string& name, char separator)
{
    // Starts with one empty part, so that parts.back() is valid from the first character. Empty
    // parts are kept: "a--b" gives "a", "" and "b", so a doubled, leading or trailing separator
    // changes the count.
    std::vector<std::string> parts{{}};
    for (char c : name)
    {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

bool in_list(WordList list, const std::string& word)
{
    const auto words = word_list(list);
    return std::binary_search(words.begin(), words.end(), word);
}
} // namespace

TEST(PetnameWordLists, HaveTheirFixedSizesBoundsAndEnds)
{
    struct Case
    {
        WordList list;
        std::size_t size;
        std::size_t shortest, longest;
        std::array<std::string_view, 3> first, last;
    };
    const Case cases[] = {
        {WordList::animals,
         1062,
         2,
         12,
         {"aardvark", "aardwolf", "accentor"},
         {"zander", "zebra", "zorilla"}},
        {WordList::adjectives,
         1198,
         2,
         10,
         {"abiding", "able", "abounding"},
         {"youthful", "zany", "zealous"}},
        {WordList::adverbs,
         1631,
         4,
         12,
         {"abjectly", "ably", "abnormally"},
         {"youthfully", "zealously", "zestfully"}},
    };
    for (const auto& c : cases)
    {
        const auto words = word_list(c.list);
        // Fatal on a mismatch, because first(3), last(3) and the dereferenced results of
        // minmax_element below need a list that is long enough.
        ASSERT_EQ(words.size(), c.size);
        // The predicate holds for a pair that is out of order or equal, so finding none proves
        // both the sorting and the absence of duplicates.
        EXPECT_TRUE(std::adjacent_find(words.begin(), words.end(),
                                       [](auto a, auto b) { return a >= b; }) == words.end())
            << "not strictly ascending";
        // Lower-case letters alone also mean that '-' and '_' cannot occur inside a word, so a
        // name splits at them without doubt.
        for (auto word : words)
            EXPECT_TRUE(std::all_of(word.begin(), word.end(),
                                    [](char ch) { return ch >= 'a' && ch <= 'z'; }))
                << word;
        const auto [shortest, longest] = std::minmax_element(
            words.begin(), words.end(), [](auto a, auto b) { return a.size() < b.size(); });
        EXPECT_EQ(shortest->size(), c.shortest);
        EXPECT_EQ(longest->size(), c.longest);
        EXPECT_THAT(words.first(3), ElementsAreArray(c.first));
        EXPECT_THAT(words.last(3), ElementsAreArray(c.last));
    }
}

// The sequence of names is fixed by the seed: SplitMix64 seeding, xoshiro256++, and an index
// that takes a second draw near a boundary. The seeds 1125818 and 10346928 hit that second draw
// on their first animal (without and with a carry into the index), so a generator that always
// draws once, or ignores the carry, picks other words from the second name on.
TEST(PetnameBackend, FollowsTheSeededSequence)
{
    struct Case
    {
        std::uint64_t seed;
        std::int32_t word_number;
        std::vector<std::vector<std::size_t>> indices; // per name, per list of the table
    };
    const Case cases[] = {
        {0, 2, {{529, 457, 381}, {18, 593, 21}, {1398, 1012, 313}, {121, 376, 70}}},
        {12345, 1, {{662, 217}, {101, 186}, {318, 770}, {280, 850}}},
        {UINT64_MAX, 0, {{360}, {956}, {945}, {290}}},
        {1125818, 0, {{812}, {880}, {604}}},
        {10346928, 0, {{394}, {190}, {539}}},
    };
    const std::vector<std::vector<WordList>> tables = {
        {WordList::animals},
        {WordList::adjectives, WordList::animals},
        {WordList::adverbs, WordList::adjectives, WordList::animals},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> expected;
        for (const auto& name_indices : c.indices)
        {
            // word_number picks the row of lists: 0 is an animal, 1 an adjective and an animal, 2
            // puts an adverb in front. For seed 12345 the first name is adjective 662, '-', animal
            // 217, counted from zero, so adding or removing a word upsets these expectations.
            std::string name;
            for (std::size_t i = 0; i < name_indices.size(); ++i)
            {
                if (i > 0)
                    name += '-';
                name += word_list(tables[c.word_number][i])[name_indices[i]];
            }
            expected.push_back(name);
        }
        auto backend = backend_or_fail(c.word_number, '-', c.seed);
        EXPECT_EQ(names(*backend, static_cast<int>(expected.size())), expected) << c.seed;
    }
}

TEST(PetnameBackend, EqualSeedsGiveEqualSequences)
{
    auto a = backend_or_fail(2, '_', 987654321);
    auto b = backend_or_fail(2, '_', 987654321);
    auto other = backend_or_fail(2, '_', 987654322);
    // a draws all its names before b starts. Were the random state shared, b would go on with the
    // 201st name instead of repeating the first.
    const auto from_a = names(*a, 200);
    EXPECT_EQ(names(*b, 200), from_a);
    EXPECT_NE(names(*other, 200), from_a);
}

TEST(PetnameBackend, NamesHaveOneWordPerListJoinedBySeparator)
{
    const std::vector<std::vector<WordList>> tables = {
        {WordList::animals},
        {WordList::adjectives, WordList::animals},
        {WordList::adverbs, WordList::adjectives, WordList::animals},
    };
    // The word bounds checked above plus the separators: 12 for an animal, 10 + 1 + 12 = 23 with
    // an adjective, 12 + 1 + 10 + 1 + 12 = 36 with an adverb too.
    const std::size_t longest[] = {12, 23, 36};
    for (char separator : {'-', '_'})
    {
        for (std::int32_t word_number = 0; word_number < 3; ++word_number)
        {
            auto backend = backend_or_fail(word_number, separator, 42 + word_number);
            for (const auto& name : names(*backend, 2000))
            {
                ASSERT_LE(name.size(), longest[word_number]) << name;
                const auto parts = split(name, separator);
                ASSERT_EQ(parts.size(), tables[word_number].size()) << name;
                for (std::size_t i = 0; i < parts.size(); ++i)
                    ASSERT_TRUE(in_list(tables[word_number][i], parts[i]))
                        << name << ": word " << i; // also rejects empty words
            }
        }
    }
}

TEST(PetnameBackend, RefusesBadSeparatorsAndWordNumbers)
{
    struct Case
    {
        std::int32_t word_number;
        char separator;
        std::string error;
    };
    // 0xC3 is 195, which as a signed eight-bit char is 195 - 256 = -61, and the message has to
    // print that signed value.
    const Case cases[] = {
        {1, '+', "Invalid separator, ASCII code: 43"},
        {1, static_cast<char>(0xC3), "Invalid separator, ASCII code: -61"},
        {1, '\0', "Invalid separator, ASCII code: 0"},
        {3, '-', "Invalid word number: 3"},
        {-1, '_', "Invalid word number: -1"},
        {INT32_MIN, '-', "Invalid word number: -2147483648"},
        {7, '+', "Invalid separator, ASCII code: 43"}, // the separator is checked first
    };
    for (const auto& c : cases)
    {
        auto result = make_petname_backend(c.word_number, c.separator, 1);
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.backend, nullptr);
        EXPECT_EQ(result.error, c.error);
    }
}

// Concurrent calls are served one after the other: together they draw exactly the names that
// one caller would have drawn, none lost, repeated or torn.
TEST(PetnameBackend, ConcurrentCallsShareNoDraws)
{
    constexpr int threads = 8, per_thread = 500;
    auto reference = backend_or_fail(2, '-', 777);
    const auto sequential = names(*reference, threads * per_thread);

    auto shared = backend_or_fail(2, '-', 777);
    std::vector<std::vector<std::string>> drawn(threads);
    {
        // The jthreads join when this block ends, so drawn is complete before it is read below. It
        // was sized beforehand, so each worker fills its own element and nothing is reallocated; t
        // is captured by value because the loop goes on while the workers run.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] { drawn[t] = names(*shared, per_thread); });
    }
    std::vector<std::string> all;
    for (const auto& part : drawn)
        all.insert(all.end(), part.begin(), part.end());
    // The interleaving of the threads is not fixed, so order is ignored. Matching is still one to
    // one over the 4000 names: one drawn twice in place of another fails.
    EXPECT_THAT(all, UnorderedElementsAreArray(sequential));
}
