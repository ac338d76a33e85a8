// The helpers that daemon and clients share to fill and read calls: state mapping, the
// aggregated error text and failure details.
#include <kestrovia/rpc/error_list.h>
#include <kestrovia/rpc/instance_status.h>
#include <kestrovia/rpc/size_text.h>
#include <kestrovia/rpc/status_details.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

using kestrovia::InstanceStatus;

TEST(InstanceStateToReplyStatus, mapsEveryStateToItsOwnNumbering)
{
    const struct
    {
        int state;
        InstanceStatus::Status status;
    } cases[]{
        {0, InstanceStatus::STOPPED},    {1, InstanceStatus::STOPPED},
        {2, InstanceStatus::STARTING},   {3, InstanceStatus::RESTARTING},
        {4, InstanceStatus::RUNNING},    {5, InstanceStatus::DELAYED_SHUTDOWN},
        {6, InstanceStatus::SUSPENDING}, {7, InstanceStatus::SUSPENDED},
        {8, InstanceStatus::UNKNOWN},    {9, InstanceStatus::UNAVAILABLE},
        {10, InstanceStatus::UNKNOWN},   {-1, InstanceStatus::UNKNOWN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kestrovia::instance_state_to_reply_status(c.state), c.status) << c.state;

    enum class State
    {
        off,
        stopped,
        starting,
        restarting,
        running
    };
    EXPECT_EQ(kestrovia::instance_state_to_reply_status(State::running), InstanceStatus::RUNNING);
}

TEST(ErrorList, gathersLinesIntoOneStatus)
{
    std::string buffer;
    EXPECT_TRUE(kestrovia::format_error_list(buffer).ok());

    kestrovia::append_formatted_line(buffer, "instance \"{}\" is deleted", "a");
    kestrovia::append_formatted_line(buffer, "instance \"{}\" does not exist", "b");
    EXPECT_EQ(buffer, "instance \"a\" is deleted\ninstance \"b\" does not exist")
        << "lines are separated, not terminated";

    const grpc::Status not_found =
        kestrovia::format_error_list(buffer, grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(not_found.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(not_found.error_message(), "The following errors occurred:\n"
                                         "instance \"a\" is deleted\n"
                                         "instance \"b\" does not exist");
    EXPECT_EQ(not_found.error_details(), "");

    EXPECT_EQ(kestrovia::format_error_list(buffer).error_code(), grpc::StatusCode::INVALID_ARGUMENT)
        << "gathered failures never end a call with OK";

    const grpc::Status code_alone = kestrovia::format_error_list("", grpc::StatusCode::ABORTED);
    EXPECT_EQ(code_alone.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(code_alone.error_message(), "The following errors occurred:\n");
}

TEST(StatusDetails, areReadOnlyWhereTheyCanBe)
{
    kestrovia::StartError error;
    (*error.mutable_instance_errors())["vm"] = kestrovia::StartError::DOES_NOT_EXIST;
    const grpc::Status aborted = kestrovia::start_error_status(error);
    EXPECT_EQ(aborted.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(aborted.error_message(), "instance(s) missing");
    ASSERT_TRUE(kestrovia::start_error_of(aborted).has_value());
    EXPECT_EQ(kestrovia::start_error_of(aborted)->instance_errors().at("vm"),
              kestrovia::StartError::DOES_NOT_EXIST);

    // The client reads StartError only from ABORTED, and nothing from a status without details.
    const grpc::Status other_code{grpc::StatusCode::INVALID_ARGUMENT, "no",
                                  error.SerializeAsString()};
    EXPECT_FALSE(kestrovia::start_error_of(other_code).has_value());
    EXPECT_FALSE(kestrovia::start_error_of({grpc::StatusCode::ABORTED, "no"}).has_value());
    EXPECT_FALSE(kestrovia::parse_status_details<kestrovia::StartError>(
                     {grpc::StatusCode::ABORTED, "no", "\xff\xff\xff"})
                     .has_value())
        << "bytes that are no message give nothing";

    kestrovia::LaunchError launch_error;
    launch_error.add_error_codes(kestrovia::LaunchError::INVALID_MEM_SIZE);
    launch_error.add_error_codes(kestrovia::LaunchError::INVALID_NETWORK);
    const auto invalid = kestrovia::status_with_details(grpc::StatusCode::INVALID_ARGUMENT,
                                                        "Invalid arguments supplied", launch_error);
    const auto read = kestrovia::parse_status_details<kestrovia::LaunchError>(invalid);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->error_codes_size(), 2);
    EXPECT_EQ(read->error_codes(1), kestrovia::LaunchError::INVALID_NETWORK);

    EXPECT_THROW(kestrovia::status_with_details(grpc::StatusCode::OK, "", launch_error),
                 std::logic_error);
}

TEST(SnapshotSizeText, isReadyForDisplay)
{
    const struct
    {
        std::int64_t bytes;
        const char* text;
    } cases[]{
        {1073741824, "1.0GiB"}, // one decimal, kept when it is zero
        {536870912, "512.0MiB"},
        {1000, "1000B"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kestrovia::snapshot_size_text(kestrovia::MemorySize::from_bytes(c.bytes)), c.text)
            << c.bytes;
}
