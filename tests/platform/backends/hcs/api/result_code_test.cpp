/*
 * Pins the text and values that the HCS API layer produces for result codes, compute system states
 * and GUIDs. Codes are formatted directly or through an OperationResult, which prints the same
 * text as its code. The state table is checked in both directions, and GUID parsing is checked
 * against both accepted spellings and several malformed ones. The tests share no state apart from
 * the hint constant, so they can run in any order.
 */
#include <kestrovia/platform/backends/hcs/api/guid.h>
#include <kestrovia/platform/backends/hcs/api/hcs/hcs_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/operation_result.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrovia::test
{
namespace
{
using namespace hyperv;
using hcs::ComputeSystemState;

constexpr auto hint = "(Hint: Did you enable the `Virtual Machine Platform` feature?)";

TEST(ResultCodeText, showsTheCodeInHexadecimalWithItsDescriptionAndTheFeatureHint)
{
    // The description comes from the same lookup that the formatter is expected to use, so this
    // comparison fixes only the layout: lower-case hex, colon, description, then the hint with no
    // separator added.
    EXPECT_EQ(fmt::format("{}", ResultCode{HCS_E_SERVICE_NOT_AVAILABLE}),
              fmt::format("0x80370114: {}{}", result_code_description(HCS_E_SERVICE_NOT_AVAILABLE),
                          hint));
    EXPECT_THAT(fmt::format("{}", ResultCode{RPC_ENDPOINT_NOT_REGISTERED}),
                testing::StartsWith("0x800706d9: "));
    EXPECT_THAT(fmt::format("{}", ResultCode{RPC_ENDPOINT_NOT_REGISTERED}),
                testing::EndsWith(hint));
    // An ordinary failure gets no hint. A code without a description, such as 0x1234 below, still
    // prints its number, without padding to eight digits.
    EXPECT_EQ(fmt::format("{}", ResultCode{E_FAIL}), "0x80004005: Unspecified error.");
    EXPECT_EQ(fmt::format("{}", ResultCode{0x1234}), "0x1234: unknown error");
    EXPECT_EQ(fmt::format("{}", ResultCode{S_OK}), "0x0: The operation completed successfully.");
}

TEST(ResultCodeText, ignoresFormatSpecificationsAndIsAlsoTheTextOfAResult)
{
    // The text is 30 characters long, so a width of 60 would add 30 spaces if it were honoured.
    EXPECT_EQ(fmt::format("{:>60}", ResultCode{E_FAIL}), fmt::format("{}", ResultCode{E_FAIL}));
    EXPECT_EQ(fmt::format("{}", OperationResult{E_POINTER, u"ignored message"}),
              fmt::format("{}", ResultCode{E_POINTER}));
}

TEST(OperationResult, isASuccessOnlyForCodeZero)
{
    EXPECT_TRUE(OperationResult{});
    // Code 1 is not negative, so the usual HRESULT sign test would call it a success; here it has
    // to count as a failure.
    EXPECT_FALSE((OperationResult{1, {}}));
    EXPECT_FALSE((OperationResult{E_FAIL, {}}));
}

TEST(Win32Codes, becomeHresultsWhilePassingHresultsThrough)
{
    // A plain Win32 code lands in the low bits of 0x80070000: 5 gives 0x80070005, and 122 (0x7A)
    // gives 0x8007007A. Zero stays S_OK, and values that already have the top bit set come back
    // unchanged.
    EXPECT_EQ(hresult_from_win32(5), hresult(0x80070005));
    EXPECT_EQ(hresult_from_win32(ERROR_INSUFFICIENT_BUFFER), hresult(0x8007007A));
    EXPECT_EQ(hresult_from_win32(0), S_OK);
    EXPECT_EQ(hresult_from_win32(ERROR_VHD_INVALID_TYPE), hresult(0xC03A001B));
    EXPECT_EQ(hresult_from_win32(0x80070057), E_INVALIDARG);
}

TEST(ComputeSystemStateText, namesEveryStateAndMarksOthersUndefined)
{
    EXPECT_EQ(fmt::format("{}", ComputeSystemState::savedastemplate), "savedastemplate");
    EXPECT_EQ(fmt::format("{:>12}", ComputeSystemState::running), "running");
    EXPECT_EQ(fmt::format("{}", static_cast<ComputeSystemState>(6)), "(undefined)");

    const auto& table = hcs::compute_system_state_table();
    EXPECT_EQ(table.by_name.size(), 6u);
    EXPECT_EQ(table.by_name.at("savedastemplate"), ComputeSystemState::savedastemplate);
    EXPECT_EQ(table.by_name.count("Running"), 0u);
    // Looks each name up in the opposite map; at() throws when a state is missing, which also
    // fails the test.
    for (const auto& [name, state] : table.by_name)
        EXPECT_EQ(table.by_state.at(state), name);
}

TEST(GuidText, acceptsTheBareAndTheBracedFormInAnyCase)
{
    const auto bare = guid_from_string(std::string{"6ba7b810-9dad-11d1-80b4-00c04fd430c8"});
    EXPECT_EQ(guid_from_string(std::string{"{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"}), bare);
    EXPECT_EQ(guid_from_string(std::u16string{u"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"}), bare);
    EXPECT_EQ(bare.Data1, 0x6ba7b810u);
    EXPECT_EQ(bare.Data2, 0x9dad);
    EXPECT_EQ(bare.Data3, 0x11d1);
    // Data4 holds the last 16 hex digits as bytes in written order, 80 b4 first and c8 last, while
    // Data1 to Data3 are compared as whole numbers.
    EXPECT_EQ(bare.Data4[0], 0x80);
    EXPECT_EQ(bare.Data4[7], 0xc8);
    EXPECT_EQ(guid_to_string(bare), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

TEST(GuidText, refusesMalformedTextWithTheReason)
{
    const struct
    {
        // Length is judged first: 36 characters bare or 38 with braces. The brace cases therefore
        // have 38 characters with one wrong end, and the last two have 36 so that they get as far
        // as the parser.
        std::string text;
        std::string message;
    } cases[] = {
        {"", "Invalid length for a GUID string (0)."},
        {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "Invalid length for a GUID string (35)."},
        {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8)",
         "GUID string either does not start or end with a brace."},
        {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
         "GUID string either does not start or end with a brace."},
        {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "Failed to parse the GUID string (-2147221005)."},
        {"6ba7b810+9dad-11d1-80b4-00c04fd430c8", "Failed to parse the GUID string (-2147221005)."},
    };
    for (const auto& [text, message] : cases)
    {
        try
        {
            (void)guid_from_string(text);
            ADD_FAILURE() << "accepted " << text;
        }
        catch (const GuidParseError& e)
        {
            EXPECT_EQ(e.what(), message) << text;
        }
    }
}
} // namespace
} // namespace kestrovia::test
