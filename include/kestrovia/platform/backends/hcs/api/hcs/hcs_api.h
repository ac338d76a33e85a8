// The function table of the Host Compute Service: one slot per service function, with the
// function's parameters in order. The wrapper reaches the service only through this table, so a
// replacement installed with Singleton<HCSAPI>::replace<...>() receives every call.
//
// This base answers every call as a host without a compute service does
// (HCS_E_SERVICE_NOT_AVAILABLE, no operation object). The Linux compute service derives from it
// and installs itself at start-up; tests install a mock (tests/mocks/mock_hcs_api.h).
#pragma once

#include <kestrovia/platform/windows_types.h>
#include <kestrovia/utils/singleton.h>

namespace kestrovia::hyperv::hcs
{
struct HCSAPI : public Singleton<HCSAPI>
{
    explicit HCSAPI(const Singleton<HCSAPI>::Pass& pass) noexcept : Singleton<HCSAPI>{pass} {}
    virtual ~HCSAPI() = default;

    // Returns null when no operation can be created.
    virtual HCS_OPERATION HcsCreateOperation(const void* context,
                                             HCS_OPERATION_COMPLETION callback) const;
    // Blocks until the operation ends or the time-out passes; *result_document (may be null)
    // receives a document that the caller releases with LocalFree.
    virtual HRESULT HcsWaitForOperationResult(HCS_OPERATION operation, DWORD timeout_ms,
                                              PWSTR* result_document) const;
    virtual void HcsCloseOperation(HCS_OPERATION operation) const;
    virtual HRESULT HcsCreateComputeSystem(PCWSTR id, PCWSTR configuration, HCS_OPERATION operation,
                                           const SECURITY_DESCRIPTOR* security_descriptor,
                                           HCS_SYSTEM* compute_system) const;
    virtual HRESULT HcsOpenComputeSystem(PCWSTR id, DWORD requested_access,
                                         HCS_SYSTEM* compute_system) const;
    virtual HRESULT HcsStartComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                          PCWSTR options) const;
    virtual HRESULT HcsShutDownComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                             PCWSTR options) const;
    virtual HRESULT HcsTerminateComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                              PCWSTR options) const;
    virtual void HcsCloseComputeSystem(HCS_SYSTEM compute_system) const;
    virtual HRESULT HcsPauseComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                          PCWSTR options) const;
    virtual HRESULT HcsResumeComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                           PCWSTR options) const;
    virtual HRESULT HcsModifyComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                           PCWSTR configuration, HANDLE identity) const;
    virtual HRESULT HcsGetComputeSystemProperties(HCS_SYSTEM compute_system,
                                                  HCS_OPERATION operation,
                                                  PCWSTR property_query) const;
    virtual HRESULT HcsGrantVmAccess(PCWSTR vm_id, PCWSTR file_path) const;
    virtual HRESULT HcsRevokeVmAccess(PCWSTR vm_id, PCWSTR file_path) const;
    virtual HRESULT HcsEnumerateComputeSystems(PCWSTR query, HCS_OPERATION operation) const;
    virtual HRESULT HcsSetComputeSystemCallback(HCS_SYSTEM compute_system,
                                                HCS_EVENT_OPTIONS callback_options,
                                                const void* context,
                                                HCS_EVENT_CALLBACK callback) const;
    virtual HRESULT HcsSaveComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                         PCWSTR options) const;
    virtual HRESULT HcsCreateEmptyGuestStateFile(PCWSTR guest_state_file_path) const;
    virtual HRESULT HcsCreateEmptyRuntimeStateFile(PCWSTR runtime_state_file_path) const;
    // Releases a document handed out by this table; returns null on success.
    virtual HLOCAL LocalFree(HLOCAL memory) const;
};
} // namespace kestrovia::hyperv::hcs
