// Result codes that the Linux compute service reports beyond those the wrappers act on
// (windows_types.h): the values a host compute service gives for the same conditions.
#pragma once

#include <kestrovia/platform/windows_types.h>

namespace kestrovia::hyperv
{
// Compute systems.
inline constexpr HRESULT HCS_E_TERMINATED_DURING_START = hresult(0x80370100);
inline constexpr HRESULT HCS_E_INVALID_STATE = hresult(0x80370105);
inline constexpr HRESULT HCS_E_UNEXPECTED_EXIT = hresult(0x80370106);
inline constexpr HRESULT HCS_E_CONNECT_FAILED = hresult(0x80370108);
inline constexpr HRESULT HCS_E_INVALID_JSON = hresult(0x8037010D);
inline constexpr HRESULT HCS_E_SYSTEM_ALREADY_EXISTS = hresult(0x8037010F);
inline constexpr HRESULT HCS_E_OPERATION_NOT_STARTED = hresult(0x80370115);
inline constexpr HRESULT HCS_E_OPERATION_ALREADY_STARTED = hresult(0x80370116);

// Networks and endpoints.
inline constexpr HRESULT HCN_E_ENDPOINT_ALREADY_EXISTS = hresult(0x803B000F);
inline constexpr HRESULT HCN_E_INVALID_NETWORK_TYPE = hresult(0x803B0012);
inline constexpr HRESULT HCN_E_INVALID_JSON = hresult(0x803B0022);
inline constexpr HRESULT HCN_E_ADDR_INVALID_OR_RESERVED = hresult(0x803B002F);

// Virtual disks (Win32 codes, as the disk table returns them).
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_FILE_CORRUPT = 1392;
inline constexpr DWORD ERROR_VHD_PARENT_VHD_NOT_FOUND = 0xC03A000D;
inline constexpr DWORD ERROR_VIRTDISK_NOT_VIRTUAL_DISK = 0xC03A0015;
inline constexpr DWORD ERROR_VHD_DIFFERENCING_CHAIN_CYCLE_DETECTED = 0xC03A0018;
} // namespace kestrovia::hyperv
