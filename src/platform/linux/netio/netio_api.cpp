#include "../sysfs_text.h"

#include <kestrovia/platform/netio_api.h>

#include <QStandardPaths>
#include <QString>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/time.h>
#include <unistd.h>

namespace kestrovia::hyperv
{
namespace
{
DWORD status_of(int error)
{
    return error == ENOENT ? ERROR_NOT_FOUND : static_cast<DWORD>(error);
}

NL_NEIGHBOR_STATE state_of(std::uint16_t nud)
{
    if (nud & NUD_PERMANENT)
        return NlnsPermanent;
    if (nud & (NUD_REACHABLE | NUD_NOARP))
        return NlnsReachable;
    if (nud & NUD_STALE)
        return NlnsStale;
    if (nud & NUD_DELAY)
        return NlnsDelay;
    if (nud & NUD_PROBE)
        return NlnsProbe;
    if (nud & NUD_INCOMPLETE)
        return NlnsIncomplete;
    return NlnsUnreachable;
}

// One rtnetlink request and its replies, on a socket of its own.
class NetlinkSocket
{
public:
    NetlinkSocket() : fd{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)}
    {
        if (fd < 0)
        {
            open_error = errno;
            return;
        }
        // The kernel answers at once; a bound wait keeps a lost reply from hanging the caller.
        const timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~NetlinkSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    // Sends the request and hands every reply message to `on_message` until the dump ends or the
    // request is acknowledged. Answers 0 or an errno value.
    int request(std::vector<char> message, const std::function<void(const nlmsghdr&)>& on_message)
    {
        if (fd < 0)
            return open_error;
        auto* header = reinterpret_cast<nlmsghdr*>(message.data());
        header->nlmsg_len = static_cast<std::uint32_t>(message.size());
        header->nlmsg_seq = ++sequence;

        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0)
            return errno;

        std::vector<char> buffer(1 << 16);
        for (;;)
        {
            const auto received = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (received < 0)
            {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            auto left = static_cast<int>(received);
            for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(reply, left);
                 reply = NLMSG_NEXT(reply, left))
            {
                if (reply->nlmsg_seq != sequence)
                    continue;
                if (reply->nlmsg_type == NLMSG_DONE)
                    return 0;
                if (reply->nlmsg_type == NLMSG_ERROR)
                    return -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error;
                on_message(*reply);
            }
        }
    }

private:
    int fd;
    int open_error = 0;
    std::uint32_t sequence = 0;
};

std::vector<char> neighbour_message(std::uint16_t type, std::uint16_t flags, const ndmsg& body)
{
    std::vector<char> message(NLMSG_SPACE(sizeof(ndmsg)));
    auto* header = reinterpret_cast<nlmsghdr*>(message.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = flags;
    std::memcpy(NLMSG_DATA(header), &body, sizeof body);
    return message;
}

void add_attribute(std::vector<char>& message, std::uint16_t type, const void* data,
                   std::size_t size)
{
    const auto offset = NLMSG_ALIGN(message.size());
    message.resize(offset + RTA_SPACE(size));
    auto* attribute = reinterpret_cast<rtattr*>(message.data() + offset);
    attribute->rta_type = type;
    attribute->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
}

MIB_IPNET_ROW2 row_of(const nlmsghdr& reply)
{
    const auto* entry = reinterpret_cast<const ndmsg*>(NLMSG_DATA(&reply));
    MIB_IPNET_ROW2 row{};
    row.InterfaceIndex = static_cast<NET_IFINDEX>(entry->ndm_ifindex);
    row.InterfaceLuid.Value = row.InterfaceIndex;
    row.State = state_of(entry->ndm_state);
    row.Address.si_family = entry->ndm_family;

    auto length = static_cast<int>(RTM_PAYLOAD(&reply));
    for (auto* attribute = RTM_RTA(entry); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length))
    {
        const auto size = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == NDA_DST && entry->ndm_family == AF_INET &&
            size == sizeof(in_addr))
            std::memcpy(&row.Address.Ipv4.sin_addr, RTA_DATA(attribute), size);
        else if (attribute->rta_type == NDA_DST && entry->ndm_family == AF_INET6 &&
                 size == sizeof(in6_addr))
            std::memcpy(&row.Address.Ipv6.sin6_addr, RTA_DATA(attribute), size);
        else if (attribute->rta_type == NDA_LLADDR && size <= IF_MAX_PHYS_ADDRESS_LENGTH)
        {
            std::memcpy(row.PhysicalAddress, RTA_DATA(attribute), size);
            row.PhysicalAddressLength = static_cast<ULONG>(size);
        }
    }
    return row;
}

// Every interface of the host, by index and name.
template <typename Visit>
bool find_interface(Visit&& visit, NET_LUID* luid)
{
    auto* names = ::if_nameindex();
    if (!names)
        return false;
    bool found = false;
    for (auto* entry = names; entry->if_index != 0; ++entry)
    {
        if (visit(std::string{entry->if_name}))
        {
            luid->Value = entry->if_index;
            found = true;
            break;
        }
    }
    ::if_freenameindex(names);
    return found;
}

const QUuid interface_namespace{"6f1c2f0e-5b7a-4c1e-9d3a-8e2b7c4a9f10"};
} // namespace

NetIOAPI::NetIOAPI(const Singleton<NetIOAPI>::Pass& pass) noexcept : Singleton<NetIOAPI>{pass} {}

void NetIOAPI::InitializeIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) const
{
    *row = MIB_IPINTERFACE_ROW{AF_UNSPEC, NET_LUID{0}, 0, false};
}

DWORD NetIOAPI::SetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) const
{
    if (row->Family != AF_INET)
        return ERROR_INVALID_PARAMETER;
    const auto index = row->InterfaceLuid.Value ? row->InterfaceLuid.Value : row->InterfaceIndex;
    char name[IF_NAMESIZE]{};
    if (!::if_indextoname(static_cast<unsigned>(index), name))
        return ERROR_NOT_FOUND;

    std::ofstream forwarding{std::string{"/proc/sys/net/ipv4/conf/"} + name + "/forwarding"};
    forwarding << (row->ForwardingEnabled ? "1\n" : "0\n");
    forwarding.flush();
    return forwarding ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD NetIOAPI::ConvertInterfaceAliasToLuid(PCWSTR alias, NET_LUID* luid) const
{
    if (!alias || !luid)
        return ERROR_INVALID_PARAMETER;
    const auto wanted = QString::fromUtf16(alias).toStdString();
    const auto by_alias = [&](const std::string& name)
    { return platform::detail::first_line_of("/sys/class/net/" + name + "/ifalias") == wanted; };
    const auto by_name = [&](const std::string& name) { return name == wanted; };
    return find_interface(by_alias, luid) || find_interface(by_name, luid)
               ? ERROR_SUCCESS
               : ERROR_INVALID_PARAMETER;
}

DWORD NetIOAPI::ConvertInterfaceGuidToLuid(const GUID* guid, NET_LUID* luid) const
{
    if (!guid || !luid)
        return ERROR_INVALID_PARAMETER;
    const auto matches = [&](const std::string& name) { return interface_guid(name) == *guid; };
    return find_interface(matches, luid) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

IpNetTable NetIOAPI::GetIpNetTable2(ADDRESS_FAMILY family) const
{
    ndmsg body{};
    body.ndm_family = static_cast<std::uint8_t>(family);
    auto table = std::make_unique<MIB_IPNET_TABLE2>();
    NetlinkSocket socket;
    const auto error =
        socket.request(neighbour_message(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, body),
                       [&](const nlmsghdr& reply)
                       {
                           if (reply.nlmsg_type == RTM_NEWNEIGH)
                               table->Table.push_back(row_of(reply));
                       });
    table->NumEntries = static_cast<ULONG>(table->Table.size());
    return {status_of(error), std::move(table)};
}

DWORD NetIOAPI::DeleteIpNetEntry2(const MIB_IPNET_ROW2* row) const
{
    if (!row)
        return ERROR_INVALID_PARAMETER;
    ndmsg body{};
    body.ndm_family = static_cast<std::uint8_t>(row->Address.si_family);
    body.ndm_ifindex =
        static_cast<int>(row->InterfaceLuid.Value ? row->InterfaceLuid.Value : row->InterfaceIndex);
    auto message = neighbour_message(RTM_DELNEIGH, NLM_F_REQUEST | NLM_F_ACK, body);
    if (row->Address.si_family == AF_INET)
        add_attribute(message, NDA_DST, &row->Address.Ipv4.sin_addr, sizeof(in_addr));
    else if (row->Address.si_family == AF_INET6)
        add_attribute(message, NDA_DST, &row->Address.Ipv6.sin6_addr, sizeof(in6_addr));
    else
        return ERROR_INVALID_PARAMETER;

    NetlinkSocket socket;
    return status_of(socket.request(std::move(message), [](const nlmsghdr&) {}));
}

GUID interface_guid(std::string_view interface_name)
{
    const auto uuid = QUuid::createUuidV5(
        interface_namespace,
        QByteArray{interface_name.data(), static_cast<qsizetype>(interface_name.size())});
    GUID guid{uuid.data1, uuid.data2, uuid.data3, {}};
    std::copy(std::begin(uuid.data4), std::end(uuid.data4), guid.Data4);
    return guid;
}

std::optional<std::int32_t> get_optional_feature_install_state(std::u16string_view feature)
{
    if (feature != u"VirtualMachinePlatform")
        return std::nullopt;
    // Instances run under QEMU; without KVM it falls back to emulation, so the emulator alone
    // decides whether the platform is there.
    return QStandardPaths::findExecutable("qemu-system-x86_64").isEmpty() ? 2 : 1;
}
} // namespace kestrovia::hyperv
