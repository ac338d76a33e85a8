// The table of host network-stack functions that the daemon calls: interfaces by alias or GUID,
// IP interface settings, and the neighbour table. Replaceable as a whole through
// Singleton<NetIOAPI>::replace<...>() (tests/mocks/mock_netio_api.h). On this host an interface
// LUID is the interface index, the calls go to rtnetlink, /proc/sys and sysfs, and statuses are
// Windows error codes where callers act on them (0, ERROR_NOT_FOUND, ERROR_INVALID_PARAMETER),
// else the errno value.
#pragma once

#include <kestrovia/platform/windows_types.h>
#include <kestrovia/utils/singleton.h>

#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

namespace kestrovia::hyperv
{
using BOOLEAN = std::uint8_t;
using UCHAR = std::uint8_t;
using NET_IFINDEX = ULONG;
using ADDRESS_FAMILY = sa_family_t; // this host's AF_INET and AF_INET6

inline constexpr DWORD ERROR_NOT_FOUND = 1168;

// Identifies an interface; here its value is the interface index.
struct NET_LUID
{
    ULONGLONG Value;

    friend bool operator==(const NET_LUID&, const NET_LUID&) = default;
};

struct MIB_IPINTERFACE_ROW
{
    ADDRESS_FAMILY Family;
    NET_LUID InterfaceLuid;
    NET_IFINDEX InterfaceIndex;
    BOOLEAN ForwardingEnabled;
};

union SOCKADDR_INET
{
    sockaddr_in Ipv4;
    sockaddr_in6 Ipv6;
    ADDRESS_FAMILY si_family;
};

enum NL_NEIGHBOR_STATE
{
    NlnsUnreachable,
    NlnsIncomplete,
    NlnsProbe,
    NlnsDelay,
    NlnsStale,
    NlnsReachable,
    NlnsPermanent,
    NlnsMaximum
};

inline constexpr ULONG IF_MAX_PHYS_ADDRESS_LENGTH = 32;

struct MIB_IPNET_ROW2
{
    SOCKADDR_INET Address;
    NET_IFINDEX InterfaceIndex;
    NET_LUID InterfaceLuid;
    UCHAR PhysicalAddress[IF_MAX_PHYS_ADDRESS_LENGTH];
    ULONG PhysicalAddressLength;
    NL_NEIGHBOR_STATE State;
};

struct MIB_IPNET_TABLE2
{
    ULONG NumEntries;
    std::vector<MIB_IPNET_ROW2> Table;
};

// What GetIpNetTable2 answers: the status and whatever table came with it (null when none).
struct IpNetTable
{
    DWORD status;
    std::unique_ptr<MIB_IPNET_TABLE2> table;
};

class NetIOAPI : public Singleton<NetIOAPI>
{
public:
    explicit NetIOAPI(const Singleton<NetIOAPI>::Pass& pass) noexcept;
    virtual ~NetIOAPI() = default;

    // Fills the row with "no setting": no family, no interface, forwarding off.
    virtual void InitializeIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) const;
    // Applies the row's forwarding flag to the IPv4 interface of its LUID.
    virtual DWORD SetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) const;
    // The interface whose alias (or, failing that, name) is the text.
    virtual DWORD ConvertInterfaceAliasToLuid(PCWSTR alias, NET_LUID* luid) const;
    // The interface whose interface_guid() is the GUID.
    virtual DWORD ConvertInterfaceGuidToLuid(const GUID* guid, NET_LUID* luid) const;
    // The neighbour entries of the family (AF_UNSPEC: all).
    virtual IpNetTable GetIpNetTable2(ADDRESS_FAMILY family) const;
    virtual DWORD DeleteIpNetEntry2(const MIB_IPNET_ROW2* row) const;
};

// The GUID by which the compute network service names a host interface: a name-based UUID of
// the interface's name, the same for every caller.
GUID interface_guid(std::string_view interface_name);

// The install state of an optional host feature as the feature query reports it (1 enabled,
// 2 disabled, 3 absent), or none for a feature this host does not know. The one feature known
// is "VirtualMachinePlatform": enabled when QEMU's system emulator is installed.
std::optional<std::int32_t> get_optional_feature_install_state(std::u16string_view feature);
} // namespace kestrovia::hyperv
