#include "mocks/fake_terminal.h"

#include <kestrovia/client/common/prompter.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestrovia;
using kestrovia::test::FakeTerminal;
using testing::ElementsAre;
using testing::HasSubstr;

namespace
{
TEST(Prompter, PlainPromptAsksWithColonAndReturnsTheLineWithoutItsEnd)
{
    FakeTerminal term{"alice\n"};
    PlainPrompter prompter{&term};

    EXPECT_EQ(prompter.prompt("Name"), "alice");
    EXPECT_EQ(term.out(), "Name: ");
}

TEST(Prompter, AnEmptyLineIsAnAnswer)
{
    FakeTerminal term{"\n"};
    PlainPrompter prompter{&term};

    EXPECT_EQ(prompter.prompt("Name"), "");
}

TEST(Prompter, InputThatEndsIsAFailureEvenAfterAnUnterminatedLine)
{
    for (const auto* input : {"", "no line end"})
    {
        FakeTerminal term{input};
        PlainPrompter prompter{&term};
        try
        {
            prompter.prompt("Name");
            ADD_FAILURE() << "no exception for input '" << input << "'";
        }
        catch (const PromptException& e)
        {
            EXPECT_STREQ(e.what(), "Failed to read value");
        }
    }
}

TEST(Prompter, PassphraseIsReadWithoutEchoAndEchoIsOnAfterwardsEvenWhenReadingFails)
{
    FakeTerminal term{"secret\n"};
    term.echo = false; // as left by something else
    PassphrasePrompter prompter{&term};

    EXPECT_EQ(prompter.prompt("Please enter passphrase"), "secret");
    EXPECT_EQ(term.out(), "Please enter passphrase: \n");
    EXPECT_THAT(term.echo_changes, ElementsAre(false, true));

    FakeTerminal ended{""};
    PassphrasePrompter failing{&ended};
    EXPECT_THROW(failing.prompt("Please enter passphrase"), PromptException);
    EXPECT_THAT(ended.echo_changes, ElementsAre(false, true));
    EXPECT_EQ(ended.out(), "Please enter passphrase: ");
}

TEST(Prompter, NewPassphraseIsAskedTwiceAndMustMatch)
{
    FakeTerminal term{"one\none\n"};
    NewPassphrasePrompter prompter{&term};
    EXPECT_EQ(prompter.prompt("Please re-enter passphrase"), "one");
    EXPECT_EQ(term.out(), "Please enter passphrase: \nPlease re-enter passphrase: \n");

    FakeTerminal empty{"\n\n"};
    EXPECT_EQ(NewPassphrasePrompter{&empty}.prompt("again"), "");

    FakeTerminal mismatch{"one\ntwo\n"};
    NewPassphrasePrompter mismatched{&mismatch};
    try
    {
        mismatched.prompt("Please re-enter passphrase");
        ADD_FAILURE() << "passphrases that differ were accepted";
    }
    catch (const PromptException& e)
    {
        EXPECT_STREQ(e.what(), "Passphrases do not match");
    }
}

struct BridgingCase
{
    std::string input;
    bool answer;
    int reminders;
};

void PrintTo(const BridgingCase& c, std::ostream* os)
{
    *os << testing::PrintToString(c.input);
}

class BridgingPrompt : public testing::TestWithParam<BridgingCase>
{
};

TEST_P(BridgingPrompt, AcceptsOnlyAWholeYesOrNoInAnyCase)
{
    const auto& param = GetParam();
    FakeTerminal term{param.input};

    EXPECT_EQ(prompt_for_bridging(&term, {"eth0"}), param.answer);

    const auto out = term.out();
    int reminders = 0;
    for (auto at = out.find("Please answer yes/no: "); at != std::string::npos;
         at = out.find("Please answer yes/no: ", at + 1))
        ++reminders;
    EXPECT_EQ(reminders, param.reminders) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BridgingPrompt,
    testing::Values(BridgingCase{"yes\n", true, 0}, BridgingCase{"Yes\n", true, 0},
                    BridgingCase{"y\n", true, 0}, BridgingCase{"NO\n", false, 0},
                    BridgingCase{"n\n", false, 0}, BridgingCase{"maybe\nyes\n", true, 1},
                    BridgingCase{"maybe\nsure\nno\n", false, 2},
                    BridgingCase{"yes please\nn\n", false, 1}, BridgingCase{" y\nY\n", true, 1},
                    // Nobody answers once the input has ended: no switch is made.
                    BridgingCase{"", false, 0}, BridgingCase{"maybe\n", false, 1}));

TEST(Prompter, BridgingNamesOneNetworkOrSeveral)
{
    FakeTerminal one{"y\n"};
    prompt_for_bridging(&one, {"eth0"});
    EXPECT_EQ(one.out(), "Kestrovia needs to create a switch to connect to eth0.\nThis will "
                         "temporarily disrupt connectivity on that interface.\n\nDo you want to "
                         "continue (yes/no)? ");

    FakeTerminal two{"y\n"};
    prompt_for_bridging(&two, {"eth0", "wlan0"});
    EXPECT_EQ(two.out(), "Kestrovia needs to create switches to connect to eth0, wlan0.\nThis "
                         "will temporarily disrupt connectivity on those interfaces.\n\nDo you "
                         "want to continue (yes/no)? ");
}

TEST(Prompter, BridgingWithoutAPersonAtTheTerminalAsksNothing)
{
    FakeTerminal term{"yes\n", false};

    EXPECT_FALSE(prompt_for_bridging(&term, {"eth0"}));
    EXPECT_EQ(term.out(), "");
    EXPECT_EQ(term.input.tellg(), 0);
}
} // namespace
