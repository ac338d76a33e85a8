// The host programs and firmware that compute systems run on, and the accelerator they use.
#pragma once

#include <filesystem>
#include <string>

namespace kestrovia::hyperv::hcs
{
// KESTROVIA_QEMU when set (the emulator's path), else qemu-system-x86_64 on PATH; empty when
// there is none, which makes the compute service unavailable.
std::filesystem::path emulator_program();
// qemu-nbd on PATH; empty when there is none.
std::filesystem::path disk_server_program();
// UEFI firmware: KESTROVIA_OVMF_CODE and KESTROVIA_OVMF_VARS, else OVMF's 4 MiB pair.
std::filesystem::path firmware_code();
std::filesystem::path firmware_vars_template();

// KESTROVIA_QEMU_ACCEL ("kvm" or "tcg"); unset means kvm when a short probe of /dev/kvm makes a
// virtual processor, else tcg, with a warning (emulation is many times slower).
std::string accelerator();
} // namespace kestrovia::hyperv::hcs
