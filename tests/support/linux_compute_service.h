// The Linux compute service behind the three tables for one test: its records in a folder of the
// test's own (KESTROVIA_COMPUTE_ROOT), loopback addresses from a pool that other test runs on
// this machine are unlikely to use, and the real tables installed until the test ends.
#pragma once

#include "support/loopback_pool.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/backends/hcs/api/hcn/hcn_api.h>
#include <kestrovia/platform/backends/hcs/api/hcs/hcs_api.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_api.h>
#include <kestrovia/platform/linux/compute/host_process.h>
#include <kestrovia/platform/linux/computecore/compute_service.h>
#include <kestrovia/platform/linux/computenetwork/host_interface.h>
#include <kestrovia/platform/linux/computenetwork/linux_hcn_api.h>
#include <kestrovia/platform/linux/virtdisk/linux_virtdisk_api.h>
#include <kestrovia/platform/netio_api.h>

#include <QByteArray>

#include <string>

namespace kestrovia::test
{
class LinuxNetworkService
{
public:
    LinuxNetworkService()
    {
        Singleton<hyperv::hcn::HCNAPI>::replace<hyperv::hcn::LinuxHCNAPI>();
        Singleton<hyperv::NetIOAPI>::replace<hyperv::hcn::ComputeNetworkNetIO>();
        Singleton<hyperv::virtdisk::VirtDiskAPI>::replace<hyperv::virtdisk::LinuxVirtDiskAPI>();
    }
    ~LinuxNetworkService()
    {
        Singleton<hyperv::virtdisk::VirtDiskAPI>::reset();
        Singleton<hyperv::NetIOAPI>::reset();
        Singleton<hyperv::hcn::HCNAPI>::reset();
    }
    LinuxNetworkService(const LinuxNetworkService&) = delete;
    LinuxNetworkService& operator=(const LinuxNetworkService&) = delete;

    const std::filesystem::path& root() const noexcept { return records.path(); }

private:
    TempDir records;
    ScopedEnv root_variable{"KESTROVIA_COMPUTE_ROOT", QByteArray::fromStdString(records.path())};
    ScopedEnv pool_variable{"KESTROVIA_LOOPBACK_SUBNET",
                            QByteArray::fromStdString(random_loopback_pool())};
};

// The whole Linux compute service (its compute-system table too). Whatever emulator or disk
// server a test left running is killed when the fixture goes, so that no test leaves a machine
// behind.
class LinuxComputeService
{
public:
    LinuxComputeService() { hyperv::install_linux_compute_service(); }
    ~LinuxComputeService()
    {
        Singleton<hyperv::hcs::HCSAPI>::reset();
        std::error_code error;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator{records.path(), error})
            if (entry.path().extension() == ".pid")
                if (auto process =
                        hyperv::HostProcess::from_pid_file(entry.path(), records.path().string()))
                    process->stop(std::chrono::seconds{5});
        Singleton<hyperv::virtdisk::VirtDiskAPI>::reset();
        Singleton<hyperv::NetIOAPI>::reset();
        Singleton<hyperv::hcn::HCNAPI>::reset();
    }
    LinuxComputeService(const LinuxComputeService&) = delete;
    LinuxComputeService& operator=(const LinuxComputeService&) = delete;

    const std::filesystem::path& root() const noexcept { return records.path(); }

private:
    TempDir records;
    ScopedEnv root_variable{"KESTROVIA_COMPUTE_ROOT", QByteArray::fromStdString(records.path())};
    ScopedEnv pool_variable{"KESTROVIA_LOOPBACK_SUBNET",
                            QByteArray::fromStdString(random_loopback_pool())};
    ScopedEnv accelerator{"KESTROVIA_QEMU_ACCEL", "tcg"};
};
} // namespace kestrovia::test
