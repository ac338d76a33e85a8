#include "qemu_command_line.h"

#include <boost/json.hpp>

#include <tuple>

namespace kestrovia::hyperv::hcs
{
namespace
{
namespace json = boost::json;

QString as_argument(const json::object& object)
{
    return QString::fromStdString(json::serialize(object));
}

json::object file_node(const std::string& name, const std::filesystem::path& path, bool read_only)
{
    return {{"driver", "file"},
            {"node-name", name},
            {"filename", path.string()},
            {"read-only", read_only}};
}
} // namespace

std::string adapter_device_id(std::size_t index)
{
    return "net" + std::to_string(index) + "-device";
}

QString keyval_escaped(const std::string& value)
{
    return QString::fromStdString(value).replace(",", ",,");
}

json::object network_backend(const hcn::NetworkRecord& network, const hcn::EndpointRecord& endpoint,
                             const std::string& id)
{
    if (network.mode == hcn::NetworkMode::bridge && endpoint.tap)
        return {{"type", "tap"},
                {"id", id},
                {"ifname", *endpoint.tap},
                {"script", "no"},
                {"downscript", "no"}};

    json::object user{{"type", "user"}, {"id", id}, {"ipv6", false}};
    if (network.subnet && endpoint.address)
    {
        user["net"] = network.subnet->masked().as_string();
        user["host"] = network.gateway()->as_string();
        // Each compute system has a network of its own here: its first lease is its address.
        user["dhcpstart"] = endpoint.address->as_string();
        // The emulator's name server takes the subnet's third address unless told otherwise, and
        // refuses to start when that is the lease: it gets the first one that is neither.
        const auto gateway = *network.gateway();
        auto name_server = network.subnet->min_address();
        while (name_server == gateway || name_server == *endpoint.address)
            name_server = name_server + 1;
        user["dns"] = name_server.as_string();
    }
    else
        user["restrict"] = true; // a network without address management reaches nothing
    // The guest's SSH port on the endpoint's own loopback address, and on that address only.
    if (endpoint.loopback)
        user["hostfwd"] =
            json::array{{{"str", "tcp:" + endpoint.loopback->as_string() + ":22-:22"}}};
    return user;
}

QStringList qemu_arguments(const MachinePlan& plan, const SystemFiles& files)
{
    const auto& config = *plan.config;
    QStringList args{"-nodefaults", "-no-user-config", "-display", "none", "-daemonize", "-S"};
    args << "-pidfile" << QString::fromStdString(files.qemu_pid().string());
    // Once detached, the emulator's error output goes to its log instead of nowhere: what it says
    // when a restore or a late start-up step fails is the reason the user must see.
    args << "-D" << QString::fromStdString(files.qemu_log().string());
    args << "-machine"
         << "q35,pflash0=firmware-code,pflash1=firmware-vars";
    args << "-accel" << QString::fromStdString(plan.accelerator);
    if (plan.accelerator == "kvm")
        args << "-cpu"
             << "host";
    args << "-m" << QString::number(config.memory_mb);
    args << "-smp" << QString::number(config.processors);
    args << "-uuid" << QString::fromStdString(plan.runtime_id);

    // The firmware's code is shared and never written; its variables are the guest's own.
    for (const auto& [node, path, read_only] :
         {std::tuple{"firmware-code", plan.firmware_code, true},
          std::tuple{"firmware-vars", plan.firmware_vars, false}})
    {
        const std::string name = node;
        args << "-blockdev" << as_argument(file_node(name + "-file", path, read_only));
        args << "-blockdev"
             << as_argument({{"driver", "raw"},
                             {"node-name", name},
                             {"file", name + "-file"},
                             {"read-only", read_only}});
    }

    args << "-device" << as_argument({{"driver", "virtio-scsi-pci"}, {"id", "scsi0"}});
    for (std::size_t i = 0; i < config.scsi.size(); ++i)
    {
        const auto& disk = config.scsi[i];
        const auto node = "disk" + std::to_string(i);
        if (disk.iso)
        {
            args << "-blockdev" << as_argument(file_node(node + "-file", disk.path, true));
            args << "-blockdev"
                 << as_argument({{"driver", "raw"},
                                 {"node-name", node},
                                 {"file", node + "-file"},
                                 {"read-only", true}});
        }
        else
            args << "-blockdev"
                 << as_argument(
                        {{"driver", "nbd"},
                         {"node-name", node},
                         {"server", {{"type", "unix"}, {"path", plan.disk_sockets[i].string()}}},
                         // Requests wait this long for a disk server started anew (after
                         // its death) instead of failing inside the guest at once.
                         {"reconnect-delay", disk_reconnect_delay.count()},
                         {"read-only", disk.read_only}});
        json::object device{{"driver", disk.iso ? "scsi-cd" : "scsi-hd"},
                            {"id", node + "-device"},
                            {"bus", "scsi0.0"},
                            {"channel", 0},
                            {"scsi-id", static_cast<std::int64_t>(i)},
                            {"lun", 0},
                            {"drive", node}};
        if (disk.boot)
            device["bootindex"] = 0;
        args << "-device" << as_argument(device);
    }

    for (std::size_t i = 0; i < config.adapters.size(); ++i)
    {
        const auto id = "net" + std::to_string(i);
        args << "-netdev" << as_argument(plan.netdevs[i]);
        args << "-device"
             << as_argument({{"driver", "virtio-net-pci"},
                             {"id", adapter_device_id(i)},
                             {"netdev", id},
                             {"mac", config.adapters[i].mac}});
    }

    // Without a source of entropy the guest waits seconds for its first random numbers.
    args << "-device" << as_argument({{"driver", "virtio-rng-pci"}, {"id", "rng0"}});
    args << "-chardev"
         << "file,id=serial0,append=on,path=" + keyval_escaped(files.serial_log().string());
    args << "-serial"
         << "chardev:serial0";
    args << "-chardev"
         << "socket,id=qmp0,server=on,wait=off,path=" + keyval_escaped(files.qmp_socket().string());
    args << "-mon"
         << "chardev=qmp0,mode=control";
    if (plan.incoming)
        args << "-incoming"
             << "defer";
    return args;
}
} // namespace kestrovia::hyperv::hcs
