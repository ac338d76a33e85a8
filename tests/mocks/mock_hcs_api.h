// A gmock of the Host Compute Service table. Install it for one test with
// ReplacedSingleton<HCSAPI, MockHCSAPI>. Texts it hands out must come from allocate_wide_text,
// since the table releases them with std::free.
#pragma once

#include "mocks/out_of_line_mock.h"
#include "mocks/wide_text_allocation.h"

#include <kestrovia/platform/backends/hcs/api/hcs/hcs_api.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
// Stands in for the service table, with each answer set call by call. Unscripted, an HRESULT
// method returns zero, which reads as S_OK, and a method returning a handle gives null; output
// pointers are not written. A test that scripts a successful path therefore has to supply the
// operation, the system handle and the result text itself. PCWSTR arguments are compared by
// address unless the matcher is StrEq.
struct MockHCSAPI : public hyperv::hcs::HCSAPI
{
    using HCS_OPERATION = hyperv::hcs::HCS_OPERATION;
    using HCS_SYSTEM = hyperv::hcs::HCS_SYSTEM;
    using HCS_OPERATION_COMPLETION = hyperv::hcs::HCS_OPERATION_COMPLETION;
    using HCS_EVENT_OPTIONS = hyperv::hcs::HCS_EVENT_OPTIONS;
    using HCS_EVENT_CALLBACK = hyperv::hcs::HCS_EVENT_CALLBACK;
    using HRESULT = hyperv::HRESULT;
    using DWORD = hyperv::DWORD;
    using PCWSTR = hyperv::PCWSTR;
    using PWSTR = hyperv::PWSTR;
    using HANDLE = hyperv::HANDLE;
    using HLOCAL = hyperv::HLOCAL;
    using SECURITY_DESCRIPTOR = hyperv::SECURITY_DESCRIPTOR;

    explicit MockHCSAPI(const Singleton<hyperv::hcs::HCSAPI>::Pass& pass);
    ~MockHCSAPI() override;

    // Null, the answer without a script, is how this call reports failure, so a test that goes on
    // to later steps needs to return some non-null handle.
    MOCK_METHOD(HCS_OPERATION, HcsCreateOperation, (const void*, HCS_OPERATION_COMPLETION),
                (const, override));
    // The outcome of an asynchronous operation arrives here, not from the call that started it: a
    // start can return S_OK and this wait still fail. SetArgPointee<2> supplies the result
    // document.
    MOCK_METHOD(HRESULT, HcsWaitForOperationResult, (HCS_OPERATION, DWORD, PWSTR*),
                (const, override));
    MOCK_METHOD(void, HcsCloseOperation, (HCS_OPERATION), (const, override));
    // The new system's handle goes out through argument 4, the last one.
    MOCK_METHOD(HRESULT, HcsCreateComputeSystem,
                (PCWSTR, PCWSTR, HCS_OPERATION, const SECURITY_DESCRIPTOR*, HCS_SYSTEM*),
                (const, override));
    MOCK_METHOD(HRESULT, HcsOpenComputeSystem, (PCWSTR, DWORD, HCS_SYSTEM*), (const, override));
    MOCK_METHOD(HRESULT, HcsStartComputeSystem, (HCS_SYSTEM, HCS_OPERATION, PCWSTR),
                (const, override));
    MOCK_METHOD(HRESULT, HcsShutDownComputeSystem, (HCS_SYSTEM, HCS_OPERATION, PCWSTR),
                (const, override));
    MOCK_METHOD(HRESULT, HcsTerminateComputeSystem, (HCS_SYSTEM, HCS_OPERATION, PCWSTR),
                (const, override));
    MOCK_METHOD(void, HcsCloseComputeSystem, (HCS_SYSTEM), (const, override));
    MOCK_METHOD(HRESULT, HcsPauseComputeSystem, (HCS_SYSTEM, HCS_OPERATION, PCWSTR),
                (const, override));
    MOCK_METHOD(HRESULT, HcsResumeComputeSystem, (HCS_SYSTEM, HCS_OPERATION, PCWSTR),
                (const, override));
    MOCK_METHOD(HRESULT, HcsModifyComputeSystem, (HCS_SYSTEM, HCS_OPERATION, PCWSTR, HANDLE),
                (const, override));
    MOCK_METHOD(HRESULT, HcsGetComputeSystemProperties, (HCS_SYSTEM, HCS_OPERATION, PCWSTR),
                (const, override));
    // Both arguments are PCWSTR, the VM's id first and the file path second, so swapped matchers
    // still compile.
    MOCK_METHOD(HRESULT, HcsGrantVmAccess, (PCWSTR, PCWSTR), (const, override));
    MOCK_METHOD(HRESULT, HcsRevokeVmAccess, (PCWSTR, PCWSTR), (const, override));
    MOCK_METHOD(HRESULT, HcsEnumerateComputeSystems, (PCWSTR, HCS_OPERATION), (const, override));
    // A test can keep the context and callback with SaveArg<2> and SaveArg<3>, then call the
    // callback itself to raise an event.
    MOCK_METHOD(HRESULT, HcsSetComputeSystemCallback,
                (HCS_SYSTEM, HCS_EVENT_OPTIONS, const void*, HCS_EVENT_CALLBACK),
                (const, override));
    MOCK_METHOD(HRESULT, HcsSaveComputeSystem, (HCS_SYSTEM, HCS_OPERATION, PCWSTR),
                (const, override));
    MOCK_METHOD(HRESULT, HcsCreateEmptyGuestStateFile, (PCWSTR), (const, override));
    MOCK_METHOD(HRESULT, HcsCreateEmptyRuntimeStateFile, (PCWSTR), (const, override));
    // Null means success for LocalFree, and is also what gmock returns unscripted; the memory is
    // then not freed by this call.
    MOCK_METHOD(HLOCAL, LocalFree, (HLOCAL), (const, override));
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockHCSAPI)
