#include <kestrovia/client/common/return_code.h>
#include <kestrovia/client/common/update_notice.h>
#include <kestrovia/settings/specs/settings_exception.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace kestrovia;

namespace
{
TEST(ReturnCode, UnavailableIsTheDaemonsFailureEveryOtherCodeTheCommands)
{
    EXPECT_EQ(return_code_for(grpc::StatusCode::UNAVAILABLE), ReturnCode::DaemonFail);
    for (auto code :
         {grpc::StatusCode::NOT_FOUND, grpc::StatusCode::PERMISSION_DENIED,
          grpc::StatusCode::INVALID_ARGUMENT, grpc::StatusCode::INTERNAL, grpc::StatusCode::OK})
        EXPECT_EQ(return_code_for(code), ReturnCode::CommandFail) << code;
}

TEST(ReturnCode, SettingsErrorsOfTheUsersMakingAreCommandLineErrors)
{
    EXPECT_EQ(return_code_for(UnrecognizedSettingException{"a.b"}), ReturnCode::CommandLineError);
    EXPECT_EQ(return_code_for(InvalidSettingException{"a.b", "c", "d"}),
              ReturnCode::CommandLineError);
    EXPECT_EQ(return_code_for(PersistentSettingsException{"read", "format error"}),
              ReturnCode::CommandFail);
}

TEST(ReturnCode, ExitCodeIsTheValueOfEitherAlternative)
{
    EXPECT_EQ(exit_code(ReturnCode::Timeout), 5);
    EXPECT_EQ(exit_code(VMReturnCode{42}), 42);
}

TEST(ReturnCode, FailureReportPrintsTrimmedDetailsOnce)
{
    struct Case
    {
        std::string details;
        std::string expected;
    };
    for (const auto& [details, expected] :
         {Case{"", "list failed: boom\n"}, Case{"hint\r\n\r\n", "list failed: boom\nhint\n"},
          Case{"\n\n", "list failed: boom\n"},
          Case{"two\nlines", "list failed: boom\ntwo\nlines\n"}})
    {
        std::ostringstream err;
        const auto code = cmd::standard_failure_handler_for(
            "list", err, grpc::Status{grpc::StatusCode::UNAVAILABLE, "boom", "not printed"},
            details);
        EXPECT_EQ(err.str(), expected);
        EXPECT_EQ(code, ReturnCode::DaemonFail);
    }

    std::ostringstream err;
    EXPECT_EQ(cmd::standard_failure_handler_for("get", err,
                                                grpc::Status{grpc::StatusCode::NOT_FOUND, "gone"}),
              ReturnCode::CommandFail);
}

TEST(UpdateNotice, FramesTheMessageWithRowsAsWideAsItsLongestLineButAtLeastFifty)
{
    UpdateInfo info;
    EXPECT_FALSE(cmd::update_available(info));
    info.set_version("2.0");
    EXPECT_TRUE(cmd::update_available(info));

    info.set_title("New release");
    info.set_description("Faster");
    info.set_url("https://k.invalid");
    const std::string row50(50, '#');
    EXPECT_EQ(cmd::update_notice(info), "\n" + row50 +
                                            "\nNew release\nFaster\n\nGo here for more "
                                            "information: https://k.invalid\n" +
                                            row50 + "\n");

    info.set_description(std::string(60, 'd'));
    const auto notice = cmd::update_notice(info);
    EXPECT_EQ(notice.substr(0, 62), "\n" + std::string(60, '#') + "\n");
    EXPECT_EQ(notice.substr(notice.size() - 62), "\n" + std::string(60, '#') + "\n");

    // Characters count, not bytes: 40 two-byte characters leave the frame at 50.
    std::string wide;
    for (int i = 0; i < 40; ++i)
        wide += "é";
    info.set_description(wide);
    EXPECT_EQ(cmd::update_notice(info).substr(0, 52), "\n" + row50 + "\n");
}
} // namespace
