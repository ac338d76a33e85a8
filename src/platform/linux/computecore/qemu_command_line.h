// The emulator's argument vector for one compute system, made from its document: never a shell,
// every device in JSON form so that no path or name can add options of its own.
#pragma once

#include "system_config.h"
#include "system_files.h"

#include <kestrovia/platform/linux/computenetwork/network_registry.h>

#include <QStringList>
#include <boost/json/object.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrovia::hyperv::hcs
{
struct MachinePlan
{
    const SystemConfig* config{nullptr};
    std::string runtime_id;
    std::string accelerator; // "kvm" or "tcg"
    std::filesystem::path firmware_code;
    std::filesystem::path firmware_vars;
    // One per SCSI attachment, in order: the socket its disk server listens on (virtual disks).
    std::vector<std::filesystem::path> disk_sockets;
    // One per network adapter, in order: QEMU's network back end for its endpoint.
    std::vector<boost::json::object> netdevs;
    bool incoming{false}; // restore from a saved state rather than boot
};

// How long the emulator holds a disk's requests while it reconnects to the disk's server, which the
// compute system starts anew when it dies: long enough for that restart on a loaded host.
inline constexpr std::chrono::seconds disk_reconnect_delay{15};

QStringList qemu_arguments(const MachinePlan& plan, const SystemFiles& files);

// The back end that connects an adapter to its endpoint's network: user networking with the
// endpoint's address and its forwarded SSH port, or the endpoint's tap.
boost::json::object network_backend(const hcn::NetworkRecord& network,
                                    const hcn::EndpointRecord& endpoint, const std::string& id);

// The emulator's name of the adapter at `index` of the document, which its events carry.
std::string adapter_device_id(std::size_t index);

// Doubles every comma: the escape of the emulator's "key=value,..." options.
QString keyval_escaped(const std::string& value);
} // namespace kestrovia::hyperv::hcs
