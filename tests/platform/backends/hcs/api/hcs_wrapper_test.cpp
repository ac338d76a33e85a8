/*
 * These tests pin the call protocol between the compute system wrapper and its function table,
 * using a strict mock that rejects unexpected calls. An operation on a system creates an operation
 * object, makes the service call, waits only if that call was accepted, releases the returned
 * document and closes the object. Helpers set up these steps as expectations, and a test's
 * InSequence also orders the expectations made inside the helpers. System handles are shared and
 * reference counted, so most tests must also expect the close that happens when the last holder
 * goes out of scope.
 */
#include "mocks/mock_hcs_api.h"
#include "support/capturing_logger.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"
#include "wide_text_matchers.h"

#include <kestrovia/platform/backends/hcs/api/hcs/hcs_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/platform.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace kestrovia::test
{
namespace
{
using namespace hyperv;
using namespace hyperv::hcs;
using testing::_;
using testing::InSequence;
using testing::IsNull;
using testing::Return;

constexpr auto category = "HyperV-HCS-Wrapper";
// Fake values that are only compared. There are two system handles so that a test can tell the
// caller's existing system from a newly created one.
const auto system_handle = reinterpret_cast<HCS_SYSTEM>(0x5157);
const auto other_system_handle = reinterpret_cast<HCS_SYSTEM>(0x5158);
const auto operation = reinterpret_cast<HCS_OPERATION>(0x0b7);

// A wide JSON document equal, as JSON, to the expected text.
MATCHER_P(WideJsonIs, expected, "")
{
    // A null document is a mismatch, and it must be caught before it is converted below.
    if (!arg)
        return false;
    // This overload reports bad JSON through the error code instead of throwing, so an unreadable
    // document is simply a mismatch.
    boost::system::error_code error;
    const auto json = boost::json::parse(narrow(arg), error);
    *result_listener << "document " << narrow(arg);
    // Comparing parsed values makes spacing and the order of object members irrelevant.
    return !error && json == boost::json::parse(expected);
}

// Base of the compute system tests. The mock is strict, so a test holding an open handle must
// expect HcsCloseComputeSystem before that handle goes out of scope, often as its last statement.
class HCSWrapperTest : public testing::Test
{
protected:
    const HCSWrapper& wrapper() const { return HCSWrapper::instance(); }

    void expect_create_operation()
    {
        EXPECT_CALL(*api, HcsCreateOperation(IsNull(), IsNull())).WillOnce(Return(operation));
    }

    // The wait, the release of its document and the close of the operation.
    void expect_wait(HRESULT code, std::u16string document)
    {
        // The timeout is in milliseconds, so the wrapper is held to a wait of 240000 / 1000 = 240
        // seconds, or four minutes.
        EXPECT_CALL(*api, HcsWaitForOperationResult(operation, 240000, _))
            .WillOnce(
                [code, document](HCS_OPERATION, DWORD, PWSTR* out)
                {
                    *out = document.empty() ? nullptr : allocate_wide_text(document);
                    return code;
                });
        // An empty document stands for a null result, and then no LocalFree is expected, so
        // releasing a null pointer would fail the test. A real document must be released exactly
        // once.
        if (!document.empty())
            EXPECT_CALL(*api, LocalFree(_))
                .WillOnce(
                    [](HLOCAL memory)
                    {
                        std::free(memory);
                        return nullptr;
                    });
        // The operation is closed whatever code the wait returned. Inside a sequence this comes
        // after the release of the document.
        EXPECT_CALL(*api, HcsCloseOperation(operation));
    }

    // Sets the expectation and makes the call at once, so it must run before any stricter setup
    // that the open should not be part of. The returned handle owns the fake system, and the
    // caller of this helper owes the expectation for its close.
    HcsSystemHandle open(HCS_SYSTEM raw = system_handle)
    {
        EXPECT_CALL(*api, HcsOpenComputeSystem(WideTextIs("vm"), GENERIC_ALL, _))
            .WillOnce(
                [raw](PCWSTR, DWORD, HCS_SYSTEM* out)
                {
                    *out = raw;
                    return S_OK;
                });
        HcsSystemHandle handle;
        EXPECT_EQ(wrapper().open_compute_system("vm", handle).code, S_OK);
        return handle;
    }

    ScopedCapturingLogger logger;
    ReplacedSingleton<HCSAPI, MockHCSAPI, testing::StrictMock> api;
};

// Pairs one wrapper call with the service call it must cause. The code passed to
// expect_service_call is what the service returns at once, before any wait.
struct SystemOperationCase
{
    std::string name;
    std::function<OperationResult(const HCSWrapper&, const HcsSystemHandle&)> call;
    std::function<void(MockHCSAPI&, HRESULT)> expect_service_call;
};

// Shared by the tests for accepted calls, refused calls and empty handles. An operation added here
// is covered by all three. Optional arguments the wrapper leaves out are pinned as null.
std::vector<SystemOperationCase> system_operations()
{
    return {
        {"start", [](auto& w, auto& h) { return w.start_compute_system(h); },
         [](MockHCSAPI& api, HRESULT code)
         {
             EXPECT_CALL(api, HcsStartComputeSystem(system_handle, operation, IsNull()))
                 .WillOnce(Return(code));
         }},
        {"shutdown", [](auto& w, auto& h) { return w.shutdown_compute_system(h); },
         [](MockHCSAPI& api, HRESULT code)
         {
             EXPECT_CALL(api,
                         HcsShutDownComputeSystem(
                             system_handle, operation,
                             WideJsonIs(R"({"Mechanism":"IntegrationService","Type":"Shutdown"})")))
                 .WillOnce(Return(code));
         }},
        {"terminate", [](auto& w, auto& h) { return w.terminate_compute_system(h); },
         [](MockHCSAPI& api, HRESULT code)
         {
             EXPECT_CALL(api, HcsTerminateComputeSystem(system_handle, operation, IsNull()))
                 .WillOnce(Return(code));
         }},
        {"pause", [](auto& w, auto& h) { return w.pause_compute_system(h); },
         [](MockHCSAPI& api, HRESULT code)
         {
             EXPECT_CALL(api, HcsPauseComputeSystem(
                                  system_handle, operation,
                                  WideJsonIs(R"({"SuspensionLevel":"Suspend",)"
                                             R"("HostedNotification":{"Reason":"Save"}})")))
                 .WillOnce(Return(code));
         }},
        {"resume", [](auto& w, auto& h) { return w.resume_compute_system(h); },
         [](MockHCSAPI& api, HRESULT code)
         {
             EXPECT_CALL(api, HcsResumeComputeSystem(system_handle, operation, IsNull()))
                 .WillOnce(Return(code));
         }},
        {"save",
         [](auto& w, auto& h) { return w.save_compute_system(h, "/vm/a\\b.SavedState.vmrs"); },
         [](MockHCSAPI& api, HRESULT code)
         {
             // The path holds a single backslash: the C++ literal passed to the wrapper escapes it
             // once, and the raw JSON text escapes it as JSON requires. The wrapper must therefore
             // escape the path when it builds the document, or this would not match.
             EXPECT_CALL(api, HcsSaveComputeSystem(
                                  system_handle, operation,
                                  WideJsonIs(R"({"SaveType":"ToFile",)"
                                             R"("SaveStateFilePath":"/vm/a\\b.SavedState.vmrs"})")))
                 .WillOnce(Return(code));
         }},
        {"properties", [](auto& w, auto& h) { return w.get_compute_system_properties(h); },
         [](MockHCSAPI& api, HRESULT code)
         {
             // The general properties call sends an empty list of property types, whereas the
             // state and GUID queries further down send no document at all.
             EXPECT_CALL(api, HcsGetComputeSystemProperties(system_handle, operation,
                                                            WideJsonIs(R"({"PropertyTypes":[]})")))
                 .WillOnce(Return(code));
         }},
        {"modify",
         [](auto& w, auto& h)
         {
             return w.modify_compute_system(
                 h, ModifySettingRequest{
                        "VirtualMachine/Devices/NetworkAdapters/G", HcsRequestType::Remove(), {}});
         },
         [](MockHCSAPI& api, HRESULT code)
         {
             // The empty settings of a removal must appear as an explicit null, not be left out,
             // since a missing member would make the JSON unequal.
             EXPECT_CALL(
                 api,
                 HcsModifyComputeSystem(
                     system_handle, operation,
                     WideJsonIs(R"({"ResourcePath":"VirtualMachine/Devices/NetworkAdapters/G",)"
                                R"("RequestType":"Remove","Settings":null})"),
                     IsNull()))
                 .WillOnce(Return(code));
         }},
    };
}

TEST_F(HCSWrapperTest, systemOperationsCreateCallWaitAndCloseInOrder)
{
    for (const auto& operation_case : system_operations())
    {
        SCOPED_TRACE(operation_case.name);
        const auto handle = open();
        {
            InSequence sequence;
            expect_create_operation();
            // The call is accepted with S_OK but the wait returns a failure. The checks below show
            // that the caller gets the code and document of the wait, not the code of the call.
            operation_case.expect_service_call(*api, S_OK);
            expect_wait(hresult(0x80370110), u"{\"Error\": \"details\"}");
        }
        const auto result = operation_case.call(wrapper(), handle);
        EXPECT_EQ(result.code, hresult(0x80370110));
        EXPECT_EQ(result.message, u"{\"Error\": \"details\"}");
        EXPECT_TRUE(logger->contains(logging::Level::debug, category,
                                     "wait_for_operation_result(...) > finished"));
        // Checks this round and removes its expectations, so the next operation starts with an
        // empty mock.
        testing::Mock::VerifyAndClearExpectations(&*api);
        // Must come after the clearing above, which would otherwise report it as unmet and drop
        // it. The handle closes at the end of this loop iteration.
        EXPECT_CALL(*api, HcsCloseComputeSystem(system_handle));
    }
}

TEST_F(HCSWrapperTest, aRefusedOperationIsNotWaitedFor)
{
    // Code 1 is not negative, yet it is treated as a refusal just like E_ACCESSDENIED. For these
    // operations only S_OK leads to a wait.
    for (const HRESULT refusal : {hresult(1), E_ACCESSDENIED})
    {
        for (const auto& operation_case : system_operations())
        {
            SCOPED_TRACE(operation_case.name);
            const auto handle = open();
            {
                InSequence sequence;
                expect_create_operation();
                operation_case.expect_service_call(*api, refusal);
                // No wait is expected, but the operation object already exists and must still be
                // closed. The system follows when the handle leaves the loop body.
                EXPECT_CALL(*api, HcsCloseOperation(operation));
                EXPECT_CALL(*api, HcsCloseComputeSystem(system_handle));
            }
            const auto result = operation_case.call(wrapper(), handle);
            EXPECT_EQ(result.code, refusal);
            EXPECT_EQ(result.message, u"HCS operation failed!");
            EXPECT_TRUE(logger->contains(logging::Level::error, category,
                                         "perform_hcs_operation(...) > Operation failed!"));
        }
    }
}

TEST_F(HCSWrapperTest, anEmptyHandleNeverReachesTheService)
{
    for (const auto& operation_case : system_operations())
    {
        SCOPED_TRACE(operation_case.name);
        // With no expectation set, even creating an operation object would fail the test, so the
        // handle must be checked before anything else.
        const auto result = operation_case.call(wrapper(), HcsSystemHandle{});
        EXPECT_EQ(result.code, E_POINTER);
        // The text is the same as when the operation object cannot be created. Only the log line
        // checked below tells the two cases apart.
        EXPECT_EQ(result.message, u"HcsCreateOperation failed!");
    }
    EXPECT_TRUE(
        logger->contains(logging::Level::error, category,
                         "perform_hcs_operation(...) > Host Compute System handle is null!"));
}

TEST_F(HCSWrapperTest, noOperationObjectMeansNoServiceCall)
{
    const auto handle = open();
    // The null return must end the call: starting the system, waiting or closing an operation
    // would each be an unexpected call.
    EXPECT_CALL(*api, HcsCreateOperation(_, _)).WillOnce(Return(nullptr));
    const auto result = wrapper().start_compute_system(handle);
    EXPECT_EQ(result.code, E_POINTER);
    EXPECT_EQ(result.message, u"HcsCreateOperation failed!");
    EXPECT_TRUE(logger->contains(logging::Level::error, category,
                                 "perform_hcs_operation(...) > HcsCreateOperation failed!"));
    // Set after the call but before the handle goes out of scope, so a close made during the
    // failed start would be caught.
    EXPECT_CALL(*api, HcsCloseComputeSystem(system_handle));
}

TEST_F(HCSWrapperTest, theHandleClosesWhenItsLastHolderLetsGo)
{
    auto handle = open();
    auto copy = handle;
    // The copy shares ownership, so giving up the first holder must not reach the service. No
    // close is expected yet, and the strict mock would report one.
    handle.reset();
    testing::Mock::VerifyAndClearExpectations(&*api); // still open
    EXPECT_CALL(*api, HcsCloseComputeSystem(system_handle));
    copy.reset();
}

TEST_F(HCSWrapperTest, aFailedOpenEmptiesTheHandleItReplaces)
{
    auto handle = open();
    InSequence sequence;
    // The mock writes nothing to the out-parameter, so the new handle value stays whatever the
    // wrapper set before the call.
    EXPECT_CALL(*api, HcsOpenComputeSystem(WideTextIs("missing"), GENERIC_ALL, _))
        .WillOnce(Return(HCS_E_SYSTEM_NOT_FOUND));
    // The old system is closed only after the failed open, because the wrapper then overwrites the
    // caller's handle with an empty one. Creation behaves differently and keeps the caller's
    // handle on failure.
    EXPECT_CALL(*api, HcsCloseComputeSystem(system_handle));

    const auto result = wrapper().open_compute_system("missing", handle);
    EXPECT_EQ(result.code, HCS_E_SYSTEM_NOT_FOUND);
    EXPECT_TRUE(result.message.empty());
    EXPECT_FALSE(handle);
    EXPECT_TRUE(logger->contains(logging::Level::debug, category,
                                 "open_compute_system(...) > failed to open (missing)"));
}

// Adds what creation tests need: a temporary directory for state files, and the document sent to
// the service so that it can be compared after the call.
class HCSWrapperCreateTest : public HCSWrapperTest
{
protected:
    // Only names the files inside the temporary directory. None exists yet, so the wrapper sees
    // both state files as missing unless a test creates one or clears its path.
    CreateComputeSystemParameters params_with_state_files()
    {
        CreateComputeSystemParameters params;
        params.name = "vm";
        params.memory_size_mb = 1024;
        params.processor_count = 2;
        params.scsi_devices = {
            {HcsScsiDeviceType::VirtualDisk(), "Primary disk", dir / "disk.vhdx", false}};
        params.guest_state_file_path = dir / "disk.vmgs";
        params.runtime_state_file_path = dir / "disk.vmrs";
        return params;
    }

    void expect_creation(HRESULT create_code, HCS_SYSTEM created)
    {
        // The document is accepted as it is and kept for later, so a difference shows up as a
        // readable comparison and not as an unmatched call.
        EXPECT_CALL(*api, HcsCreateComputeSystem(WideTextIs("vm"), _, operation, IsNull(), _))
            .WillOnce(
                [this, create_code, created](PCWSTR, PCWSTR document, HCS_OPERATION,
                                             const SECURITY_DESCRIPTOR*, HCS_SYSTEM* out)
                {
                    // Converted and stored during the call, since the pointer belongs to the
                    // wrapper and may not be valid afterwards.
                    sent_document = narrow(document);
                    *out = created;
                    // The handle is written even when the code is a failure, which lets a test
                    // check that the wrapper cleans up a system it got along with an error.
                    return create_code;
                });
    }

    TempDir dir;
    std::string sent_document;
};

TEST_F(HCSWrapperCreateTest, makesMissingStateFilesGrantsThemThenCreatesAndWaits)
{
    const auto params = params_with_state_files();
    // The runtime state file now exists, so the wrapper must neither create it nor grant access to
    // it. The strict mock enforces this, since only calls for the guest state file are expected.
    std::ofstream{*params.runtime_state_file_path} << "kept";
    const auto vmgs = params.guest_state_file_path->string();

    InSequence sequence;
    // The order matters: the file has to exist before access to it can be granted, and both must
    // be finished before the system that uses it is created.
    EXPECT_CALL(*api, HcsCreateEmptyGuestStateFile(WideTextIs(vmgs))).WillOnce(Return(S_OK));
    EXPECT_CALL(*api, HcsGrantVmAccess(WideTextIs("vm"), WideTextIs(vmgs))).WillOnce(Return(S_OK));
    expect_create_operation();
    expect_creation(S_OK, system_handle);
    // An empty document means a null result, so nothing is released, and the operation is closed
    // right after the wait.
    expect_wait(S_OK, u"");

    HcsSystemHandle handle;
    const auto result = wrapper().create_compute_system(params, handle);
    EXPECT_EQ(result.code, S_OK);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle.get(), system_handle);
    EXPECT_EQ(sent_document, fmt::format("{}", params));
    EXPECT_TRUE(logger->contains(logging::Level::debug, category,
                                 "HCSWrapper::create_compute_system(...) > params: "));
    // The caller now holds the only handle, so the system closes at the end of the test and not
    // inside the wrapper.
    EXPECT_CALL(*api, HcsCloseComputeSystem(system_handle));
}

TEST_F(HCSWrapperCreateTest, stopsWhenAStateFileCannotBeMade)
{
    auto params = params_with_state_files();
    // The failure on the guest state file ends the call. No grant, no attempt at the runtime state
    // file and no operation object may follow.
    EXPECT_CALL(*api, HcsCreateEmptyGuestStateFile(_)).WillOnce(Return(E_ACCESSDENIED));
    HcsSystemHandle handle;
    const auto result = wrapper().create_compute_system(params, handle);
    EXPECT_EQ(result.code, E_ACCESSDENIED);
    EXPECT_TRUE(result.message.empty());
    EXPECT_FALSE(handle);

    // Dropping the guest path lets the second half reach the runtime state file. That file is
    // made, but the refused grant stops the creation and supplies its own message.
    params.guest_state_file_path.reset();
    EXPECT_CALL(*api, HcsCreateEmptyRuntimeStateFile(_)).WillOnce(Return(S_OK));
    EXPECT_CALL(*api, HcsGrantVmAccess(_, _)).WillOnce(Return(E_ACCESSDENIED));
    const auto grant_result = wrapper().create_compute_system(params, handle);
    EXPECT_EQ(grant_result.code, E_ACCESSDENIED);
    EXPECT_EQ(grant_result.message, u"GrantVmAccess failed!");
}

TEST_F(HCSWrapperCreateTest, aFailedWaitKeepsTheCallersHandleAndClosesTheNewSystem)
{
    // Gives the caller a handle to a different system, so that a wrongly replaced handle can be
    // seen. It is opened before the sequence begins.
    auto held = open(other_system_handle);
    auto params = params_with_state_files();
    // Without state file paths the call goes straight to creating the operation.
    params.guest_state_file_path.reset();
    params.runtime_state_file_path.reset();

    InSequence sequence;
    expect_create_operation();
    expect_creation(S_OK, system_handle);
    // The operation object is closed even after a timeout, and only then is the new system
    // released.
    expect_wait(HRESULT_TIMEOUT, u"");
    EXPECT_CALL(*api, HcsCloseComputeSystem(system_handle));

    const auto result = wrapper().create_compute_system(params, held);
    EXPECT_EQ(result.code, HRESULT_TIMEOUT);
    // The caller's handle is replaced only once the wait has succeeded. The new system must
    // therefore be closed by the wrapper, as nobody else knows its handle.
    EXPECT_EQ(held.get(), other_system_handle);
    EXPECT_CALL(*api, HcsCloseComputeSystem(other_system_handle));
}

TEST_F(HCSWrapperCreateTest, aRefusedCreationClosesWhatItGotAndIsNotWaitedFor)
{
    auto params = params_with_state_files();
    params.guest_state_file_path.reset();
    params.runtime_state_file_path.reset();
    HcsSystemHandle handle;

    {
        InSequence sequence;
        expect_create_operation();
        // The service refuses but still writes a handle. It has to be closed although the caller
        // never receives it.
        expect_creation(E_INVALIDARG, system_handle);
        // Here the system is closed before its operation, the reverse of the order after a failed
        // wait.
        EXPECT_CALL(*api, HcsCloseComputeSystem(system_handle));
        EXPECT_CALL(*api, HcsCloseOperation(operation));
    }
    const auto result = wrapper().create_compute_system(params, handle);
    EXPECT_EQ(result.code, E_INVALIDARG);
    EXPECT_EQ(result.message, u"HcsCreateComputeSystem failed.");
    EXPECT_FALSE(handle);

    // Without an operation object the creation is not attempted, so neither a system nor an
    // operation has to be closed.
    EXPECT_CALL(*api, HcsCreateOperation(_, _)).WillOnce(Return(nullptr));
    const auto no_operation = wrapper().create_compute_system(params, handle);
    EXPECT_EQ(no_operation.code, E_POINTER);
    // This text ends in a full stop, while the other operations end the same words with an
    // exclamation mark. The comparison is exact.
    EXPECT_EQ(no_operation.message, u"HcsCreateOperation failed.");
}

TEST_F(HCSWrapperTest, grantAndRevokeReportOnlyNegativeCodesAsFailed)
{
    // Code 1 leaves the message empty here, although the system operations treat it as a refusal.
    // Grant and revoke judge only the sign, and the code itself is passed on in every row.
    const struct
    {
        HRESULT code;
        std::u16string grant_message;
        std::u16string revoke_message;
    } cases[] = {
        {S_OK, u"", u""},
        {hresult(1), u"", u""},
        {E_ACCESSDENIED, u"GrantVmAccess failed!", u"RevokeVmAccess failed!"},
    };
    for (const auto& [code, grant_message, revoke_message] : cases)
    {
        EXPECT_CALL(*api, HcsGrantVmAccess(WideTextIs("vm"), WideTextIs("/vm/disk.vhdx")))
            .WillOnce(Return(code));
        const auto granted = wrapper().grant_vm_access("vm", "/vm/disk.vhdx");
        EXPECT_EQ(granted.code, code);
        EXPECT_EQ(granted.message, grant_message);

        EXPECT_CALL(*api, HcsRevokeVmAccess(WideTextIs("vm"), WideTextIs("/vm/disk.vhdx")))
            .WillOnce(Return(code));
        const auto revoked = wrapper().revoke_vm_access("vm", "/vm/disk.vhdx");
        EXPECT_EQ(revoked.code, code);
        EXPECT_EQ(revoked.message, revoke_message);
    }
}

TEST_F(HCSWrapperTest, stateComesFromThePropertiesDocument)
{
    // A State that is not a known name, or not a string, gives unknown. A document with no State
    // member means stopped. Case is ignored, and a member named Stopped has no influence. If the
    // text cannot be read as an object, the call fails and the caller's state stays as it was.
    const struct
    {
        std::u16string document;
        HRESULT code;
        ComputeSystemState state;
    } cases[] = {
        {uR"({"State": "Running"})", S_OK, ComputeSystemState::running},
        {uR"({"State": "RUNNING"})", S_OK, ComputeSystemState::running},
        {uR"({"State": "running"})", S_OK, ComputeSystemState::running},
        {uR"({"State": "Paused", "Stopped": false})", S_OK, ComputeSystemState::paused},
        {uR"({"State": "SavedAsTemplate"})", S_OK, ComputeSystemState::savedastemplate},
        {uR"({"State": "Crashed"})", S_OK, ComputeSystemState::unknown},
        {uR"({"State": 3})", S_OK, ComputeSystemState::unknown},
        {uR"({"Id": "vm"})", S_OK, ComputeSystemState::stopped},
        // Text that says nothing about the state must not read as a stopped system.
        {u"not json", E_FAIL, ComputeSystemState::created},
        {uR"(["Running"])", E_FAIL, ComputeSystemState::created},
    };
    // One handle serves all rows, so its close is expected only at the very end.
    const auto handle = open();
    for (const auto& [document, code, expected] : cases)
    {
        SCOPED_TRACE(platform::to_narrow(document));
        // The sequence ends with each iteration, so the rows are not ordered against one another
        // or against the final close.
        InSequence sequence;
        expect_create_operation();
        EXPECT_CALL(*api, HcsGetComputeSystemProperties(system_handle, operation, IsNull()))
            .WillOnce(Return(S_OK));
        expect_wait(S_OK, document);

        // No successful row expects created, so finding it afterwards proves that the wrapper did
        // not write the state.
        auto state = ComputeSystemState::created;
        const auto result = wrapper().get_compute_system_state(handle, state);
        EXPECT_EQ(result.code, code);
        EXPECT_EQ(state, expected);
    }

    InSequence sequence;
    expect_create_operation();
    EXPECT_CALL(*api, HcsGetComputeSystemProperties(_, _, _)).WillOnce(Return(S_OK));
    // A failed wait without a document returns its own code. The state is not touched, so it
    // remains paused instead of falling back to stopped or unknown.
    expect_wait(HCS_E_SYSTEM_NOT_FOUND, u"");
    auto untouched = ComputeSystemState::paused;
    EXPECT_EQ(wrapper().get_compute_system_state(handle, untouched).code, HCS_E_SYSTEM_NOT_FOUND);
    EXPECT_EQ(untouched, ComputeSystemState::paused);
    EXPECT_CALL(*api, HcsCloseComputeSystem(system_handle));
}

TEST_F(HCSWrapperTest, guidIsTheRuntimeIdOfThePropertiesDocument)
{
    // On success the message is the whole properties document and not empty. On failure it is
    // replaced by an explanation, and the caller's string keeps the value "before".
    const struct
    {
        std::u16string document;
        HRESULT code;
        std::u16string message;
        std::string guid;
    } cases[] = {
        {uR"({"RuntimeId": "7c2f4a3e-1111-4222-8333-944455556666"})", S_OK,
         uR"({"RuntimeId": "7c2f4a3e-1111-4222-8333-944455556666"})",
         "7c2f4a3e-1111-4222-8333-944455556666"},
        {u"{}", E_FAIL, u"GUID not found in compute system properties", "before"},
        {u"{not json", E_FAIL, u"Json parse error", "before"},
    };
    const auto handle = open();
    for (const auto& [document, code, message, guid] : cases)
    {
        // Holds each row to the full order of creating the operation, querying, waiting, releasing
        // the document and closing the operation.
        InSequence sequence;
        expect_create_operation();
        EXPECT_CALL(*api, HcsGetComputeSystemProperties(system_handle, operation, IsNull()))
            .WillOnce(Return(S_OK));
        expect_wait(S_OK, document);

        std::string got = "before";
        const auto result = wrapper().get_compute_system_guid(handle, got);
        EXPECT_EQ(result.code, code);
        EXPECT_EQ(result.message, message);
        EXPECT_EQ(got, guid);
    }
    EXPECT_CALL(*api, HcsCloseComputeSystem(system_handle));
}

// Never called by these tests. Only its address matters, to show that the same function pointer
// reaches the service.
void event_callback(HCS_EVENT*, void*) {}

TEST_F(HCSWrapperTest, callbackRegistrationPassesContextAndCallbackUnchanged)
{
    const auto handle = open();
    int context = 0;
    // Matches the address of the local context, not its value, so passing on a copy would fail. No
    // operation object is expected: registration is a direct call without a wait.
    EXPECT_CALL(*api, HcsSetComputeSystemCallback(system_handle, HcsEventOptionNone, &context,
                                                  &event_callback))
        .WillOnce(Return(E_INVALIDARG));
    const auto result = wrapper().set_compute_system_callback(handle, &context, &event_callback);
    EXPECT_EQ(result.code, E_INVALIDARG);
    // A refused registration carries only the code, unlike the system operations, which add a
    // failure text.
    EXPECT_TRUE(result.message.empty());
    EXPECT_CALL(*api, HcsCloseComputeSystem(system_handle));
}
} // namespace
} // namespace kestrovia::test
