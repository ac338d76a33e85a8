/*
 * Finds the programs and firmware that compute systems need, from environment variables with fixed
 * fallbacks, and chooses between kvm and tcg. The environment is read again on each call; only the
 * outcome of the kvm probe is kept for the life of the process.
 */
#include "emulator.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/linux/compute/host_tool.h>
#include <kestrovia/utils/unique_fd.h>

#include <cstdlib>
#include <fcntl.h>
#include <linux/kvm.h>
#include <mutex>
#include <sys/ioctl.h>

namespace kestrovia::hyperv::hcs
{
namespace
{
namespace fs = std::filesystem;
constexpr auto category = "computecore";

fs::path from_environment(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    // A variable set to an empty string counts as unset.
    return value && *value ? fs::path{value} : fs::path{fallback};
}

bool kvm_works()
{
    const utils::UniqueFd kvm{::open("/dev/kvm", O_RDWR | O_CLOEXEC)};
    if (!kvm || ::ioctl(kvm.get(), KVM_GET_API_VERSION, 0) != KVM_API_VERSION)
        return false;
    // An openable /dev/kvm is not enough: the host may still refuse a machine or a processor, so
    // both are made for real and closed again on return.
    const utils::UniqueFd vm{::ioctl(kvm.get(), KVM_CREATE_VM, 0)};
    if (!vm)
        return false;
    const utils::UniqueFd vcpu{::ioctl(vm.get(), KVM_CREATE_VCPU, 0)};
    return static_cast<bool>(vcpu);
}
} // namespace

fs::path emulator_program()
{
    if (const char* configured = std::getenv("KESTROVIA_QEMU"); configured && *configured)
        return find_program(configured);
    return find_program("qemu-system-x86_64");
}

fs::path disk_server_program()
{
    return find_program("qemu-nbd");
}

fs::path firmware_code()
{
    return from_environment("KESTROVIA_OVMF_CODE", "/usr/share/OVMF/OVMF_CODE_4M.fd");
}

fs::path firmware_vars_template()
{
    return from_environment("KESTROVIA_OVMF_VARS", "/usr/share/OVMF/OVMF_VARS_4M.fd");
}

std::string accelerator()
{
    const char* configured = std::getenv("KESTROVIA_QEMU_ACCEL");
    const std::string wanted = configured ? configured : "";
    if (wanted == "kvm" || wanted == "tcg")
        return wanted;
    // Any other value, "KVM" in capitals for one, is warned about and then treated like an unset
    // one.
    if (!wanted.empty())
        logging::log_warning(category, "KESTROVIA_QEMU_ACCEL is \"{}\"; it can be kvm or tcg",
                             wanted);
    // A static local is initialised once even with several threads calling, so the probe and its
    // warning happen at most once.
    static const bool kvm = []
    {
        const bool works = kvm_works();
        if (!works)
            logging::log_warning(category, "/dev/kvm cannot run a virtual machine here: instances "
                                           "run emulated (tcg), many times slower");
        return works;
    }();
    return kvm ? "kvm" : "tcg";
}
} // namespace kestrovia::hyperv::hcs
