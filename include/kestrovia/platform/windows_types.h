// The few Windows types, codes and constants that the three compute-service tables speak, declared
// here in our own words so that the tables keep the Windows call signatures on Linux.
//
// Wide text: every wide string of these interfaces is UTF-16 held as `char16_t` (WCHAR), NUL
// terminated where the signature takes a pointer. `wchar_t` is 32 bits wide on Linux and is never
// used for it. wide_string.h converts between this text and UTF-8.
//
// Handles: HCS_SYSTEM, HCS_OPERATION, HCN_NETWORK and HCN_ENDPOINT are opaque pointers to types
// that are never defined; whoever stands behind a table hands out its own pointers or identifiers
// cast to them and gets them back unchanged. A null handle means "none".
//
// Memory handed out by a table (HCS result documents, HCN documents and error records) is released
// through the same table: `HCSAPI::LocalFree` and `HCNAPI::CoTaskMemFree`. The base tables release
// it with std::free, so whoever stands behind a table allocates it with std::malloc unless it
// overrides those slots as well.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrovia::hyperv
{
using BOOL = std::int32_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using ULONGLONG = std::uint64_t;
using HRESULT = std::int32_t;
using WCHAR = char16_t;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using HLOCAL = void*;
using LPVOID = void*;
using PULONG = ULONG*;

struct SECURITY_DESCRIPTOR; // never defined: always passed as null
using PSECURITY_DESCRIPTOR = void*;
struct OVERLAPPED; // never defined: every call here is synchronous
using LPOVERLAPPED = OVERLAPPED*;

struct GUID
{
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];

    friend bool operator==(const GUID&, const GUID&) = default;
};
using REFGUID = const GUID&;

constexpr HRESULT hresult(std::uint32_t bits) noexcept
{
    return static_cast<HRESULT>(bits);
}

// The Win32 rule for turning a positive system error code into an HRESULT; zero and values that
// already are HRESULTs (negative) pass unchanged.
constexpr HRESULT hresult_from_win32(std::uint32_t code) noexcept
{
    const auto as_signed = static_cast<HRESULT>(code);
    if (as_signed <= 0)
        return as_signed;
    return hresult((code & 0x0000FFFFu) | 0x80070000u);
}

// Result codes with a meaning to this system.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOTIMPL = hresult(0x80004001);
inline constexpr HRESULT E_POINTER = hresult(0x80004003);
inline constexpr HRESULT E_FAIL = hresult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = hresult(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = hresult(0x80070005);
inline constexpr HRESULT E_INVALIDARG = hresult(0x80070057);
inline constexpr HRESULT CO_E_CLASSSTRING = hresult(0x800401F3);
inline constexpr HRESULT HRESULT_TIMEOUT = hresult(0x800705B4);             // a wait ran out
inline constexpr HRESULT RPC_ENDPOINT_NOT_REGISTERED = hresult(0x800706D9); // service not running
inline constexpr HRESULT HCS_E_SYSTEM_NOT_FOUND = hresult(0x8037010E);
inline constexpr HRESULT HCS_E_SERVICE_NOT_AVAILABLE = hresult(0x80370114);
inline constexpr HRESULT HCN_E_NETWORK_NOT_FOUND = hresult(0x803B0001);
inline constexpr HRESULT HCN_E_ENDPOINT_NOT_FOUND = hresult(0x803B0002);
inline constexpr HRESULT HCN_E_NETWORK_ALREADY_EXISTS = hresult(0x803B0010);

// Win32 error codes that the virtual-disk table returns.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_VHD_INVALID_TYPE = 0xC03A001B; // the disk has no parent
} // namespace kestrovia::hyperv

namespace kestrovia::hyperv::hcs
{
struct HcsSystemObject;    // never defined
struct HcsOperationObject; // never defined
using HCS_SYSTEM = HcsSystemObject*;
using HCS_OPERATION = HcsOperationObject*;

using HCS_OPERATION_COMPLETION = void (*)(HCS_OPERATION operation, void* context);

using HCS_EVENT_TYPE = std::uint32_t;
inline constexpr HCS_EVENT_TYPE HcsEventInvalid = 0x00000000;
inline constexpr HCS_EVENT_TYPE HcsEventSystemExited = 0x00000001;
inline constexpr HCS_EVENT_TYPE HcsEventSystemCrashInitiated = 0x00000002;
inline constexpr HCS_EVENT_TYPE HcsEventSystemCrashReport = 0x00000003;
inline constexpr HCS_EVENT_TYPE HcsEventServiceDisconnect = 0x02000000;

struct HCS_EVENT
{
    HCS_EVENT_TYPE Type;
    PCWSTR EventData; // a JSON document, or null
    HCS_OPERATION Operation;
};

using HCS_EVENT_CALLBACK = void (*)(HCS_EVENT* event, void* context);

using HCS_EVENT_OPTIONS = std::uint32_t;
inline constexpr HCS_EVENT_OPTIONS HcsEventOptionNone = 0;

inline constexpr DWORD GENERIC_ALL = 0x10000000;
} // namespace kestrovia::hyperv::hcs

namespace kestrovia::hyperv::hcn
{
struct HcnNetworkObject;  // never defined
struct HcnEndpointObject; // never defined
using HCN_NETWORK = HcnNetworkObject*;
using HCN_ENDPOINT = HcnEndpointObject*;
using PHCN_NETWORK = HCN_NETWORK*;
using PHCN_ENDPOINT = HCN_ENDPOINT*;
} // namespace kestrovia::hyperv::hcn

namespace kestrovia::hyperv::virtdisk
{
// The storage kind of a disk: a device identifier and a vendor GUID.
struct VIRTUAL_STORAGE_TYPE
{
    ULONG DeviceId;
    GUID VendorId;
};
using PVIRTUAL_STORAGE_TYPE = VIRTUAL_STORAGE_TYPE*;

inline constexpr ULONG VIRTUAL_STORAGE_TYPE_DEVICE_UNKNOWN = 0;
inline constexpr ULONG VIRTUAL_STORAGE_TYPE_DEVICE_ISO = 1;
inline constexpr ULONG VIRTUAL_STORAGE_TYPE_DEVICE_VHD = 2;
inline constexpr ULONG VIRTUAL_STORAGE_TYPE_DEVICE_VHDX = 3;
inline constexpr ULONG VIRTUAL_STORAGE_TYPE_DEVICE_VHDSET = 4;
inline constexpr GUID VIRTUAL_STORAGE_TYPE_VENDOR_UNKNOWN{};

using VIRTUAL_DISK_ACCESS_MASK = std::uint32_t;
inline constexpr VIRTUAL_DISK_ACCESS_MASK VIRTUAL_DISK_ACCESS_NONE = 0x00000000;
inline constexpr VIRTUAL_DISK_ACCESS_MASK VIRTUAL_DISK_ACCESS_GET_INFO = 0x00080000;
inline constexpr VIRTUAL_DISK_ACCESS_MASK VIRTUAL_DISK_ACCESS_METAOPS = 0x00200000;
inline constexpr VIRTUAL_DISK_ACCESS_MASK VIRTUAL_DISK_ACCESS_ALL = 0x003F0000;

using OPEN_VIRTUAL_DISK_FLAG = std::uint32_t;
inline constexpr OPEN_VIRTUAL_DISK_FLAG OPEN_VIRTUAL_DISK_FLAG_NONE = 0x0;
inline constexpr OPEN_VIRTUAL_DISK_FLAG OPEN_VIRTUAL_DISK_FLAG_NO_PARENTS = 0x1;

using OPEN_VIRTUAL_DISK_VERSION = std::uint32_t;
inline constexpr OPEN_VIRTUAL_DISK_VERSION OPEN_VIRTUAL_DISK_VERSION_1 = 1;
inline constexpr OPEN_VIRTUAL_DISK_VERSION OPEN_VIRTUAL_DISK_VERSION_2 = 2;

struct OPEN_VIRTUAL_DISK_PARAMETERS
{
    OPEN_VIRTUAL_DISK_VERSION Version;
    union
    {
        struct
        {
            ULONG RWDepth; // how many levels of the chain open for writing
        } Version1;
        struct
        {
            BOOL GetInfoOnly;
            BOOL ReadOnly;
            GUID ResiliencyGuid;
        } Version2;
    };
};
using POPEN_VIRTUAL_DISK_PARAMETERS = OPEN_VIRTUAL_DISK_PARAMETERS*;

using CREATE_VIRTUAL_DISK_FLAG = std::uint32_t;
inline constexpr CREATE_VIRTUAL_DISK_FLAG CREATE_VIRTUAL_DISK_FLAG_NONE = 0x0;
inline constexpr CREATE_VIRTUAL_DISK_FLAG CREATE_VIRTUAL_DISK_FLAG_PREVENT_WRITES_TO_SOURCE_DISK =
    0x2;

using CREATE_VIRTUAL_DISK_VERSION = std::uint32_t;
inline constexpr CREATE_VIRTUAL_DISK_VERSION CREATE_VIRTUAL_DISK_VERSION_2 = 2;

struct CREATE_VIRTUAL_DISK_PARAMETERS
{
    CREATE_VIRTUAL_DISK_VERSION Version;
    union
    {
        struct
        {
            GUID UniqueId;
            ULONGLONG MaximumSize; // bytes; 0 takes the size of the source or parent
            ULONG BlockSizeInBytes;
            ULONG SectorSizeInBytes;
            ULONG PhysicalSectorSizeInBytes;
            PCWSTR ParentPath; // set for a differencing child
            PCWSTR SourcePath; // set for a full copy
            OPEN_VIRTUAL_DISK_FLAG OpenFlags;
            VIRTUAL_STORAGE_TYPE ParentVirtualStorageType;
            VIRTUAL_STORAGE_TYPE SourceVirtualStorageType;
            GUID ResiliencyGuid;
        } Version2;
    };
};
using PCREATE_VIRTUAL_DISK_PARAMETERS = CREATE_VIRTUAL_DISK_PARAMETERS*;

using RESIZE_VIRTUAL_DISK_FLAG = std::uint32_t;
inline constexpr RESIZE_VIRTUAL_DISK_FLAG RESIZE_VIRTUAL_DISK_FLAG_NONE = 0x0;
using RESIZE_VIRTUAL_DISK_VERSION = std::uint32_t;
inline constexpr RESIZE_VIRTUAL_DISK_VERSION RESIZE_VIRTUAL_DISK_VERSION_1 = 1;

struct RESIZE_VIRTUAL_DISK_PARAMETERS
{
    RESIZE_VIRTUAL_DISK_VERSION Version;
    union
    {
        struct
        {
            ULONGLONG NewSize;
        } Version1;
    };
};
using PRESIZE_VIRTUAL_DISK_PARAMETERS = RESIZE_VIRTUAL_DISK_PARAMETERS*;

using MERGE_VIRTUAL_DISK_FLAG = std::uint32_t;
inline constexpr MERGE_VIRTUAL_DISK_FLAG MERGE_VIRTUAL_DISK_FLAG_NONE = 0x0;
using MERGE_VIRTUAL_DISK_VERSION = std::uint32_t;
inline constexpr MERGE_VIRTUAL_DISK_VERSION MERGE_VIRTUAL_DISK_VERSION_1 = 1;

struct MERGE_VIRTUAL_DISK_PARAMETERS
{
    MERGE_VIRTUAL_DISK_VERSION Version;
    union
    {
        struct
        {
            ULONG MergeDepth; // 1: the child's data goes into its immediate parent
        } Version1;
    };
};
using PMERGE_VIRTUAL_DISK_PARAMETERS = MERGE_VIRTUAL_DISK_PARAMETERS*;

using GET_VIRTUAL_DISK_INFO_VERSION = std::uint32_t;
inline constexpr GET_VIRTUAL_DISK_INFO_VERSION GET_VIRTUAL_DISK_INFO_SIZE = 1;
inline constexpr GET_VIRTUAL_DISK_INFO_VERSION GET_VIRTUAL_DISK_INFO_PARENT_LOCATION = 3;
inline constexpr GET_VIRTUAL_DISK_INFO_VERSION GET_VIRTUAL_DISK_INFO_VIRTUAL_STORAGE_TYPE = 6;

// The information buffer. The caller passes its size in bytes; the parent location is a NUL
// terminated UTF-16 path that starts at byte 12 and may run past the end of this struct into the
// rest of a larger buffer. When the buffer is too small the table answers
// ERROR_INSUFFICIENT_BUFFER and writes the size it needs into the size argument.
struct GET_VIRTUAL_DISK_INFO
{
    GET_VIRTUAL_DISK_INFO_VERSION Version;
    union
    {
        struct
        {
            ULONGLONG VirtualSize;
            ULONGLONG PhysicalSize;
            ULONG BlockSize;
            ULONG SectorSize;
        } Size;
        struct
        {
            BOOL ParentResolved;
            WCHAR ParentLocationBuffer[1];
        } ParentLocation;
        VIRTUAL_STORAGE_TYPE VirtualStorageType;
    };
};
using PGET_VIRTUAL_DISK_INFO = GET_VIRTUAL_DISK_INFO*;
static_assert(sizeof(GET_VIRTUAL_DISK_INFO) == 32);
static_assert(offsetof(GET_VIRTUAL_DISK_INFO, Size) == 8);
static_assert(offsetof(GET_VIRTUAL_DISK_INFO, ParentLocation.ParentLocationBuffer) == 12);

using SET_VIRTUAL_DISK_INFO_VERSION = std::uint32_t;
inline constexpr SET_VIRTUAL_DISK_INFO_VERSION SET_VIRTUAL_DISK_INFO_PARENT_PATH_WITH_DEPTH = 3;

struct SET_VIRTUAL_DISK_INFO
{
    SET_VIRTUAL_DISK_INFO_VERSION Version;
    union
    {
        struct
        {
            ULONG ChildDepth; // 1: the disk opened is the child whose parent link changes
            PCWSTR ParentFilePath;
        } ParentPathWithDepthInfo;
    };
};
using PSET_VIRTUAL_DISK_INFO = SET_VIRTUAL_DISK_INFO*;
} // namespace kestrovia::hyperv::virtdisk
