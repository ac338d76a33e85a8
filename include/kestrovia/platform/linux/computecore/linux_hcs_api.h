// The compute-service table on Linux: compute systems are QEMU virtual machines (q35, UEFI,
// virtio-scsi disks served by qemu-nbd, virtio-net adapters on the endpoints of the network
// table), driven over QMP, recorded under the compute root and running detached so that they
// outlive the daemon. Operations run one after the other on a worker per system.
//
// Install with Singleton<HCSAPI>::replace<LinuxHCSAPI>(), or with install_linux_compute_service
// (compute_service.h) together with the network and disk tables.
#pragma once

#include <kestrovia/platform/backends/hcs/api/hcs/hcs_api.h>

#include <memory>

namespace kestrovia::hyperv::hcs
{
struct ComputeService;

class LinuxHCSAPI : public HCSAPI
{
public:
    explicit LinuxHCSAPI(const Singleton<HCSAPI>::Pass& pass);
    ~LinuxHCSAPI() override;

    HCS_OPERATION HcsCreateOperation(const void* context,
                                     HCS_OPERATION_COMPLETION callback) const override;
    HRESULT HcsWaitForOperationResult(HCS_OPERATION operation, DWORD timeout_ms,
                                      PWSTR* result_document) const override;
    void HcsCloseOperation(HCS_OPERATION operation) const override;
    HRESULT HcsCreateComputeSystem(PCWSTR id, PCWSTR configuration, HCS_OPERATION operation,
                                   const SECURITY_DESCRIPTOR* security_descriptor,
                                   HCS_SYSTEM* compute_system) const override;
    HRESULT HcsOpenComputeSystem(PCWSTR id, DWORD requested_access,
                                 HCS_SYSTEM* compute_system) const override;
    HRESULT HcsStartComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                  PCWSTR options) const override;
    HRESULT HcsShutDownComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                     PCWSTR options) const override;
    HRESULT HcsTerminateComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                      PCWSTR options) const override;
    void HcsCloseComputeSystem(HCS_SYSTEM compute_system) const override;
    HRESULT HcsPauseComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                  PCWSTR options) const override;
    HRESULT HcsResumeComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                   PCWSTR options) const override;
    HRESULT HcsModifyComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                   PCWSTR configuration, HANDLE identity) const override;
    HRESULT HcsGetComputeSystemProperties(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                          PCWSTR property_query) const override;
    HRESULT HcsGrantVmAccess(PCWSTR vm_id, PCWSTR file_path) const override;
    HRESULT HcsRevokeVmAccess(PCWSTR vm_id, PCWSTR file_path) const override;
    HRESULT HcsEnumerateComputeSystems(PCWSTR query, HCS_OPERATION operation) const override;
    HRESULT HcsSetComputeSystemCallback(HCS_SYSTEM compute_system,
                                        HCS_EVENT_OPTIONS callback_options, const void* context,
                                        HCS_EVENT_CALLBACK callback) const override;
    HRESULT HcsSaveComputeSystem(HCS_SYSTEM compute_system, HCS_OPERATION operation,
                                 PCWSTR options) const override;
    HRESULT HcsCreateEmptyGuestStateFile(PCWSTR guest_state_file_path) const override;
    HRESULT HcsCreateEmptyRuntimeStateFile(PCWSTR runtime_state_file_path) const override;

private:
    // The systems known in this process and the handles handed out for them and for operations.
    const std::unique_ptr<ComputeService> service;
};
} // namespace kestrovia::hyperv::hcs
