/*
 * Checks how a failure becomes a gRPC status: kv::status_of takes an exception pointer and one
 * request's table of codes, and the status it returns is compared by code and by text. The first
 * test walks a list of cases, throwing and capturing a real exception for each; the second hands
 * over a pointer made without a throw. Neither needs a running daemon.
 */
#include "bridge_exceptions.h"
#include "daemon_status.h"

#include <kestrovia/availability_zone_manager.h>
#include <kestrovia/settings/instance_settings_handler.h>
#include <kestrovia/settings/specs/settings_exception.h>
#include <kestrovia/virtual_machine_exceptions.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace kv = kestrovia;
using Code = grpc::StatusCode;

namespace
{
struct Case
{
    const char* what;
    // Has to throw something derived from std::exception: after a normal return the captured
    // pointer would stay null, and any other type would escape the handler and end the test.
    std::function<void()> fail;
    const kv::FailureCodes* codes;
    Code expected;
};

// A request's failure answers with the code its table gives the failure's type, the most derived
// type first, and anything else with the request's own code; the text is always the failure's.
TEST(FailureStatus, eachRequestAnswersAFailureWithTheCodeItsTableGivesTheType)
{
    const std::vector<Case> cases{
        {"a refused state stops a stop", [] { throw kv::VMStateInvalidException{"busy"}; },
         &kv::failures::stop_or_delete, Code::FAILED_PRECONDITION},
        {"anything else in a stop is internal", [] { throw std::runtime_error{"disk"}; },
         &kv::failures::stop_or_delete, Code::INTERNAL},
        {"a restore of an unknown snapshot",
         [] {
             throw kv::NoSuchSnapshotException{"vm", "s1"};
         },
         &kv::failures::restore, Code::NOT_FOUND},
        {"a delete of an unknown snapshot stays internal",
         [] {
             // The same exception gives NOT_FOUND through the restore table, so the code depends
             // on the request as well as on the type.
             throw kv::NoSuchSnapshotException{"vm", "s1"};
         },
         &kv::failures::stop_or_delete, Code::INTERNAL},
        {"a snapshot name taken",
         [] {
             throw kv::SnapshotNameTakenException{"vm", "s1"};
         },
         &kv::failures::snapshot, Code::INVALID_ARGUMENT},
        {"a bridge failure before its base, an instance settings failure",
         [] {
             throw kv::BridgeFailureException{"set", "vm", "eth0"};
         },
         &kv::failures::settings, Code::INVALID_ARGUMENT},
        {"a bridge not authorized",
         [] {
             throw kv::NonAuthorizedBridgeSettingsException{"set", "vm", "eth0"};
         },
         &kv::failures::settings, Code::FAILED_PRECONDITION},
        {"an instance in the wrong state for a setting",
         [] {
             throw kv::InstanceStateSettingsException{"set", "vm", "running"};
         },
         &kv::failures::settings, Code::FAILED_PRECONDITION},
        {"an invalid setting is an argument for set",
         [] {
             throw kv::InvalidSettingException{"k", "v", "bad"};
         },
         &kv::failures::settings, Code::INVALID_ARGUMENT},
        {"but internal for get",
         [] {
             throw kv::InvalidSettingException{"k", "v", "bad"};
         },
         &kv::failures::get, Code::INTERNAL},
        {"an unknown zone", [] { throw kv::AvailabilityZoneNotFound{"zone9"}; },
         &kv::failures::zones_state, Code::INVALID_ARGUMENT},
        {"a typed failure a request does not tell apart",
         [] {
             // The snapshot table turns this type into INVALID_ARGUMENT; here it gets the code
             // that the request gives to any failure it does not single out.
             throw kv::SnapshotNameTakenException{"vm", "s1"};
         },
         &kv::failures::precondition, Code::FAILED_PRECONDITION},
    };
    for (const auto& c : cases)
    {
        // Declared inside the loop so that no case sees the failure or text of the one before.
        std::exception_ptr failure;
        std::string text;
        try
        {
            c.fail();
        }
        catch (const std::exception& e)
        {
            // Keeps the exception alive past the handler with its full thrown type, which a copy
            // into a std::exception would slice off.
            failure = std::current_exception();
            text = e.what();
        }
        const auto status = kv::status_of(failure, *c.codes);
        EXPECT_EQ(status.error_code(), c.expected) << c.what;
        EXPECT_EQ(status.error_message(), text) << c.what;
    }
}

TEST(FailureStatus, aFailureThatIsNoStandardExceptionIsAnUnknownOneOfTheRequestsCode)
{
    // The pointer holds an int, which has no what() to take a text from, hence the fixed message.
    const auto status = kv::status_of(std::make_exception_ptr(42), kv::failures::precondition);
    EXPECT_EQ(status.error_code(), Code::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "unknown failure");
}
} // namespace
