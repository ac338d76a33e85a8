#include <kestrovia/platform/backends/hcs/api/hcs/hcs_api.h>

#include <cstdlib>

// The table as a host without a compute service sees it. Out-parameters are left alone: a caller
// gets nothing to release.
namespace kestrovia::hyperv::hcs
{
HCS_OPERATION HCSAPI::HcsCreateOperation(const void*, HCS_OPERATION_COMPLETION) const
{
    return nullptr;
}

HRESULT HCSAPI::HcsWaitForOperationResult(HCS_OPERATION, DWORD, PWSTR*) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

void HCSAPI::HcsCloseOperation(HCS_OPERATION) const {}

HRESULT HCSAPI::HcsCreateComputeSystem(PCWSTR, PCWSTR, HCS_OPERATION, const SECURITY_DESCRIPTOR*,
                                       HCS_SYSTEM*) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCSAPI::HcsOpenComputeSystem(PCWSTR, DWORD, HCS_SYSTEM*) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCSAPI::HcsStartComputeSystem(HCS_SYSTEM, HCS_OPERATION, PCWSTR) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCSAPI::HcsShutDownComputeSystem(HCS_SYSTEM, HCS_OPERATION, PCWSTR) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCSAPI::HcsTerminateComputeSystem(HCS_SYSTEM, HCS_OPERATION, PCWSTR) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

void HCSAPI::HcsCloseComputeSystem(HCS_SYSTEM) const {}

HRESULT HCSAPI::HcsPauseComputeSystem(HCS_SYSTEM, HCS_OPERATION, PCWSTR) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCSAPI::HcsResumeComputeSystem(HCS_SYSTEM, HCS_OPERATION, PCWSTR) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCSAPI::HcsModifyComputeSystem(HCS_SYSTEM, HCS_OPERATION, PCWSTR, HANDLE) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCSAPI::HcsGetComputeSystemProperties(HCS_SYSTEM, HCS_OPERATION, PCWSTR) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCSAPI::HcsGrantVmAccess(PCWSTR, PCWSTR) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCSAPI::HcsRevokeVmAccess(PCWSTR, PCWSTR) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCSAPI::HcsEnumerateComputeSystems(PCWSTR, HCS_OPERATION) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCSAPI::HcsSetComputeSystemCallback(HCS_SYSTEM, HCS_EVENT_OPTIONS, const void*,
                                            HCS_EVENT_CALLBACK) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCSAPI::HcsSaveComputeSystem(HCS_SYSTEM, HCS_OPERATION, PCWSTR) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCSAPI::HcsCreateEmptyGuestStateFile(PCWSTR) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HRESULT HCSAPI::HcsCreateEmptyRuntimeStateFile(PCWSTR) const
{
    return HCS_E_SERVICE_NOT_AVAILABLE;
}

HLOCAL HCSAPI::LocalFree(HLOCAL memory) const
{
    std::free(memory);
    return nullptr;
}
} // namespace kestrovia::hyperv::hcs
