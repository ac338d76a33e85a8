// The compute-service wrapper with every operation answered by the test.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/platform/backends/hcs/api/hcs/hcs_wrapper.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
// Lets code that takes an HCSWrapper run on answers chosen by the test, with no compute system
// behind them. The constructors are inherited, so the mock is built with the wrapper's own
// arguments and the base constructor still runs. An unscripted call returns a default-constructed
// OperationResult, if the type allows one, and leaves the reference outputs as the caller passed
// them.
class MockHCSWrapper : public hyperv::hcs::HCSWrapper
{
public:
    ~MockHCSWrapper() override;

    using HCSWrapper::HCSWrapper;
    using OperationResult = hyperv::OperationResult;
    using Handle = hyperv::hcs::HcsSystemHandle;
    using Path = std::filesystem::path;

    // The handle comes back through argument 1, so a test that returns success alone leaves the
    // caller with the handle it passed in.
    MOCK_METHOD(OperationResult, open_compute_system, (const std::string&, Handle&),
                (const, override));
    MOCK_METHOD(OperationResult, create_compute_system,
                (const hyperv::hcs::CreateComputeSystemParameters&, Handle&), (const, override));
    MOCK_METHOD(OperationResult, start_compute_system, (const Handle&), (const, override));
    MOCK_METHOD(OperationResult, shutdown_compute_system, (const Handle&), (const, override));
    MOCK_METHOD(OperationResult, terminate_compute_system, (const Handle&), (const, override));
    MOCK_METHOD(OperationResult, pause_compute_system, (const Handle&), (const, override));
    MOCK_METHOD(OperationResult, resume_compute_system, (const Handle&), (const, override));
    MOCK_METHOD(OperationResult, save_compute_system, (const Handle&, const Path&),
                (const, override));
    MOCK_METHOD(OperationResult, get_compute_system_properties, (const Handle&), (const, override));
    MOCK_METHOD(OperationResult, grant_vm_access, (const std::string&, const Path&),
                (const, override));
    MOCK_METHOD(OperationResult, revoke_vm_access, (const std::string&, const Path&),
                (const, override));
    MOCK_METHOD(OperationResult, create_empty_guest_state_file, (const std::string&, const Path&),
                (const, override));
    MOCK_METHOD(OperationResult, create_empty_runtime_state_file, (const std::string&, const Path&),
                (const, override));
    // The state is not part of the returned result: SetArgReferee<1> sets it, and without that the
    // caller reads whatever value it started with.
    MOCK_METHOD(OperationResult, get_compute_system_state,
                (const Handle&, hyperv::hcs::ComputeSystemState&), (const, override));
    MOCK_METHOD(OperationResult, get_compute_system_guid, (const Handle&, std::string&),
                (const, override));
    MOCK_METHOD(OperationResult, modify_compute_system,
                (const Handle&, const hyperv::hcs::ModifySettingRequest&), (const, override));
    // Saving arguments 1 and 2 with SaveArg lets a test raise an event later by calling the stored
    // callback itself.
    MOCK_METHOD(OperationResult, set_compute_system_callback,
                (const Handle&, void*, hyperv::hcs::HCS_EVENT_CALLBACK), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockHCSWrapper)
