// The helpers that daemon and clients share to fill and read calls: state mapping, the
// aggregated error text and failure details.
#include <kestrovia/rpc/error_list.h>
#include <kestrovia/rpc/instance_status.h>
#include <kestrovia/rpc/size_text.h>
#include <kestrovia/rpc/status_details.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// However many failures a call gathers, and however long the names in them, the status stays
// small enough for the peer to take it (its trailers are limited to a few KiB): the first
// entries are listed, each within a line's bound, and the rest are counted.
TEST(ErrorList, listsTheFirstFailuresAndCountsTheRest)
{
    std::string buffer;
    for (int i = 1; i <= 10000; ++i)
        kestrovia::append_formatted_line(buffer, "instance \"n{}\" does not exist", i);
    const auto status = kestrovia::format_error_list(buffer, grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);

    std::string expected = "The following errors occurred:\n";
    for (std::size_t i = 1; i <= kestrovia::max_listed_errors; ++i)
        expected += fmt::format("instance \"n{}\" does not exist\n", i);
    expected += fmt::format("... and {} more", 10000 - kestrovia::max_listed_errors);
    EXPECT_EQ(status.error_message(), expected);

    // Exactly as many lines as are listed: nothing is counted.
    std::string full;
    for (std::size_t i = 1; i <= kestrovia::max_listed_errors; ++i)
        kestrovia::append_formatted_line(full, "line {}", i);
    EXPECT_EQ(kestrovia::format_error_list(full).error_message().find("more"), std::string::npos);

    // A line of a very long name keeps its start and its reason.
    std::string long_names;
    for (int i = 0; i < 3; ++i)
        kestrovia::append_formatted_line(long_names, "instance \"{}\" does not exist",
                                         std::string(100000, 'a'));
    const auto message = kestrovia::format_error_list(long_names).error_message();
    EXPECT_LE(message.size(), 3 * (kestrovia::max_error_line_length + 1) + 40);
    EXPECT_TRUE(message.ends_with("aaa\" does not exist")) << message;
    EXPECT_TRUE(message.starts_with("The following errors occurred:\ninstance \"aaa")) << message;
}

TEST(ErrorList, joinsTheFirstItemsAndCountsTheRest)
{
    EXPECT_EQ(kestrovia::join_listed({"a.s1", "b.s2"}), "a.s1, b.s2");
    std::vector<std::string> items;
    for (std::size_t i = 1; i <= kestrovia::max_listed_errors + 5; ++i)
        items.push_back(std::to_string(i));
    const auto text = kestrovia::join_listed(items);
    EXPECT_TRUE(text.starts_with("1, 2, ")) << text;
    EXPECT_TRUE(text.ends_with(fmt::format("{}, ... and 5 more", kestrovia::max_listed_errors)))
        << text;
}

// Every status the daemon sends passes this bound: a message longer than the trailers allow is
// cut in its middle, its start and its end kept; the code and the details stay as they are.
TEST(BoundedStatus, cutsOnlyWhatWouldNotFit)
{
    const grpc::Status small{grpc::StatusCode::NOT_FOUND, "instance \"a\" does not exist", "xy"};
    const auto kept = kestrovia::bounded_status(small);
    EXPECT_EQ(kept.error_code(), small.error_code());
    EXPECT_EQ(kept.error_message(), small.error_message());
    EXPECT_EQ(kept.error_details(), "xy");

    const auto long_text =
        "Cannot obtain instance settings; instance: " + std::string(1 << 20, 'b') +
        "; reason: No such instance";
    const auto cut = kestrovia::bounded_status({grpc::StatusCode::INTERNAL, long_text, "d"});
    EXPECT_EQ(cut.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(cut.error_details(), "d");
    EXPECT_LE(cut.error_message().size(), kestrovia::max_status_message_size);
    EXPECT_TRUE(cut.error_message().starts_with("Cannot obtain instance settings; instance: bbb"));
    EXPECT_TRUE(cut.error_message().ends_with("bbb; reason: No such instance"));

    // What the wire encodes in three bytes (line breaks, bytes beyond ASCII) counts three times.
    const std::string wide(3000, '\n');
    const auto encoded =
        kestrovia::bounded_status({grpc::StatusCode::INTERNAL, wide}).error_message();
    const auto breaks = static_cast<std::size_t>(std::count(encoded.begin(), encoded.end(), '\n'));
    EXPECT_GT(breaks, 1000u);
    EXPECT_LE(3 * breaks + (encoded.size() - breaks), kestrovia::max_status_message_size);
    EXPECT_TRUE(kestrovia::bounded_status(grpc::Status::OK).ok());
}

// A start that names thousands of missing instances names the first of them in its details
// (deleted ones first, in request order) and counts the rest in its message.
TEST(StatusDetails, aStartErrorNamesTheFirstRefusals)
{
    std::vector<std::pair<std::string, kestrovia::StartError::ErrorCode>> refused{
        {"gone", kestrovia::StartError::INSTANCE_DELETED}};
    for (int i = 1; i < 5000; ++i)
        refused.emplace_back(fmt::format("n{}", i), kestrovia::StartError::DOES_NOT_EXIST);
    refused.emplace_back(std::string(100000, 'c'), kestrovia::StartError::DOES_NOT_EXIST);

    const auto status = kestrovia::start_error_status(refused);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
    EXPECT_EQ(status.error_message(), fmt::format("instance(s) missing (... and {} more)",
                                                  refused.size() - kestrovia::max_listed_errors));
    const auto error = kestrovia::start_error_of(status);
    ASSERT_TRUE(error.has_value());
    ASSERT_EQ(error->instance_errors_size(), static_cast<int>(kestrovia::max_listed_errors));
    EXPECT_EQ(error->instance_errors().at("gone"), kestrovia::StartError::INSTANCE_DELETED);
    EXPECT_EQ(error->instance_errors().at("n9"), kestrovia::StartError::DOES_NOT_EXIST);
    EXPECT_EQ(error->instance_errors().count("n10"), 0u);

    // Few refusals keep the plain message, and a long name is shortened in the details.
    const auto few = kestrovia::start_error_status(
        {{"n1", kestrovia::StartError::DOES_NOT_EXIST},
         {std::string(100000, 'c'), kestrovia::StartError::DOES_NOT_EXIST}});
    EXPECT_EQ(few.error_message(), "instance(s) missing");
    EXPECT_LT(few.error_details().size(), 400u);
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
