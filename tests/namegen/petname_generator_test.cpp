/*
 * Checks that PetnameGenerator passes the backend's refusals on as exceptions, and that
 * generate_unique_instance_name returns a requested name as it is or else draws until a name is
 * not among the instances. A mock generator scripts the draws where their number matters; the last
 * test runs the real generator on the real word lists. The search is bounded at 100 draws and then
 * throws.
 */
#include "mocks/mock_name_generator.h"

#include <kestrovia/namegen/petname_generator.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>

using namespace kestrovia;
using testing::Return;

TEST(PetnameGenerator, MakesAdjectiveAnimalNames)
{
    PetnameGenerator generator{1, '-'};
    const auto adjectives = namegen::word_list(namegen::WordList::adjectives);
    const auto animals = namegen::word_list(namegen::WordList::animals);
    for (int i = 0; i < 200; ++i)
    {
        const auto name = generator.make_name();
        const auto dash = name.find('-');
        ASSERT_NE(dash, std::string::npos) << name;
        EXPECT_TRUE(std::binary_search(adjectives.begin(), adjectives.end(), name.substr(0, dash)))
            << name;
        EXPECT_TRUE(std::binary_search(animals.begin(), animals.end(), name.substr(dash + 1)))
            << name;
    }
}

TEST(PetnameGenerator, ThrowsTheBackendsErrorText)
{
    // Each block gets one argument wrong and the other right, so the text shows which check
    // refused it. An exception of another type is not caught here and fails the test.
    try
    {
        PetnameGenerator generator{1, '+'};
        FAIL() << "a bad separator was accepted";
    }
    catch (const NameGenerationError& e)
    {
        EXPECT_STREQ(e.what(), "Invalid separator, ASCII code: 43");
    }
    try
    {
        PetnameGenerator generator{3, '_'};
        FAIL() << "a bad word number was accepted";
    }
    catch (const NameGenerationError& e)
    {
        EXPECT_STREQ(e.what(), "Invalid word number: 3");
    }
}

TEST(GenerateUniqueInstanceName, KeepsARequestedNameWithoutDrawing)
{
    test::MockNameGenerator generator;
    EXPECT_CALL(generator, make_name).Times(0);
    // The requested name is itself taken, yet it comes back: uniqueness is enforced for drawn
    // names, not for requested ones.
    const std::map<std::string, int> instances{{"primary", 1}};
    EXPECT_EQ(generate_unique_instance_name("primary", generator, instances), "primary");
}

TEST(GenerateUniqueInstanceName, SkipsTakenNames)
{
    test::MockNameGenerator generator;
    // Three WillOnce actions set the expected count at exactly three, so a further draw after the
    // free name would fail the test.
    EXPECT_CALL(generator, make_name)
        .WillOnce(Return("calm-owl"))
        .WillOnce(Return("bold-yak"))
        .WillOnce(Return("keen-elk"));
    const std::map<std::string, int> instances{{"calm-owl", 1}, {"bold-yak", 2}};
    EXPECT_EQ(generate_unique_instance_name("", generator, instances), "keen-elk");
}

TEST(GenerateUniqueInstanceName, GivesUpAfterOneHundredTakenNames)
{
    test::MockNameGenerator generator;
    // Times fixes the count, so giving up after 99 draws fails as much as drawing a 101st.
    EXPECT_CALL(generator, make_name).Times(100).WillRepeatedly(Return("calm-owl"));
    const std::set<std::string> instances{"calm-owl"};
    try
    {
        generate_unique_instance_name("", generator, instances);
        FAIL() << "a taken name was returned";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "unable to generate a unique name");
    }
}

// With all but three animals taken, one-word names collide almost every time; whatever comes
// back must be one of the three free ones.
TEST(GenerateUniqueInstanceName, NeverReturnsATakenName)
{
    const auto animals = namegen::word_list(namegen::WordList::animals);
    const std::set<std::string> free{"aardvark", "okapi", "zorilla"};
    std::set<std::string> instances;
    for (auto animal : animals)
        if (!free.contains(std::string{animal}))
            instances.emplace(animal);

    // With 3 of 1062 animals free, one draw succeeds in about 0.28% of cases and 100 draws in
    // about 25%. Some 74 of the 300 calls should find a name and the rest give up, which is why
    // both outcomes are accepted and counted.
    PetnameGenerator generator{0, '-'};
    int found = 0, gave_up = 0;
    for (int i = 0; i < 300; ++i)
    {
        try
        {
            const auto name = generate_unique_instance_name("", generator, instances);
            EXPECT_TRUE(free.contains(name)) << name;
            ++found;
        }
        catch (const std::runtime_error&)
        {
            ++gave_up;
        }
    }
    EXPECT_GT(found, 0);
    EXPECT_EQ(found + gave_up, 300);
}
