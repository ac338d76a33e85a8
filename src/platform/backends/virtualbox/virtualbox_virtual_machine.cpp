#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/virtualbox/vboxmanage.h>
#include <kestrovia/platform/backends/virtualbox/virtualbox_snapshot.h>
#include <kestrovia/platform/backends/virtualbox/virtualbox_virtual_machine.h>
#include <kestrovia/platform/host_interfaces.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/utils/unique_fd.h>
#include <kestrovia/virtual_machine_exceptions.h>
#include <kestrovia/vm_status_monitor.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <random>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utility>

namespace kestrovia
{
namespace
{
namespace fs = std::filesystem;
namespace lg = kestrovia::logging;
namespace vb = kestrovia::virtualbox;
using State = VirtualMachine::State;

constexpr auto storage_controller = "SATA_0";
// A rule whose host port turns out to be taken is tried again on another port, a few times.
constexpr int ssh_forwarding_attempts = 5;

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

QString number(std::int64_t value)
{
    return QString::number(value);
}

QString without_colons(const std::string& mac_address)
{
    return text(mac_address).remove(QLatin1Char(':'));
}

QString image_path(const VirtualMachineDescription& desc)
{
    return vb::path_argument(desc.image.path);
}

// VirtualBox puts the VM's files into "<base folder>/<name>": the instance directory itself.
QString base_folder(const QDir& instance_dir)
{
    return QFileInfo{instance_dir.absolutePath()}.absolutePath();
}

QStringList seed_attachment(const QString& name, const QString& medium)
{
    return {QStringLiteral("storageattach"), name,
            QStringLiteral("--storagectl"),  QString::fromLatin1(storage_controller),
            QStringLiteral("--port"),        QStringLiteral("1"),
            QStringLiteral("--device"),      QStringLiteral("0"),
            QStringLiteral("--type"),        QStringLiteral("dvddrive"),
            QStringLiteral("--medium"),      medium};
}

// VirtualBox appends the guest's console output to this file. It is made here, owner-only, in
// the instance's own directory; whatever else stands at that name (a planted link, a pipe) is
// refused rather than followed or written.
void create_serial_log(const fs::path& path)
{
    const utils::UniqueFd fd{
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
    struct stat status
    {
    };
    if (!fd || ::fstat(fd.get(), &status) != 0)
        throw std::runtime_error{fmt::format("Could not create the serial log file {}: {}",
                                             path.string(), std::strerror(errno))};
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error{fmt::format(
            "Could not create the serial log file {}: not a regular file", path.string())};
}

State state_from_vmstate(const QString& vmstate, const QString& whole_match,
                         const std::string& category)
{
    static const std::map<QString, State> states{
        {QStringLiteral("starting"), State::starting},
        {QStringLiteral("restoring"), State::starting},
        {QStringLiteral("running"), State::running},
        {QStringLiteral("paused"), State::running},
        {QStringLiteral("onlinesnapshotting"), State::running},
        {QStringLiteral("stopping"), State::running},
        {QStringLiteral("saving"), State::suspending},
        {QStringLiteral("saved"), State::suspended},
        {QStringLiteral("poweroff"), State::stopped},
        {QStringLiteral("aborted"), State::stopped},
    };
    if (const auto found = states.find(vmstate); found != states.end())
        return found->second;
    lg::log_error(category, "Failed to parse instance state: {}", whole_match.toStdString());
    return State::unknown;
}

// Whether something listens on the loopback port already; asked only to tell a taken port from
// another failure, never to reserve one.
bool loopback_port_taken(std::uint16_t port)
{
    const utils::UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!socket)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
           errno == EADDRINUSE;
}

// The ports to pick the rule's host port from: those above the range from which the kernel takes
// the local ports of outgoing connections, so that a rule never competes with them; the whole
// dynamic range when that range reaches (nearly) to the top.
std::pair<int, int> forwarding_port_range()
{
    constexpr int dynamic_low = 49152, top = 65535, enough = 1024;
    std::ifstream range{"/proc/sys/net/ipv4/ip_local_port_range"};
    int low = 0, high = 0;
    if (range >> low >> high && high >= low && high < top - enough)
        return {std::max(high + 1, 1024), top};
    return {dynamic_low, top};
}

// A port of the range that has not been tried yet.
std::uint16_t pick_port(const std::set<std::uint16_t>& tried)
{
    thread_local std::mt19937 generator{std::random_device{}()};
    const auto [low, high] = forwarding_port_range();
    std::uniform_int_distribution<int> port{low, high};
    for (;;)
        if (const auto candidate = static_cast<std::uint16_t>(port(generator));
            !tried.contains(candidate))
            return candidate;
}
} // namespace

VirtualBoxVirtualMachine::VirtualBoxVirtualMachine(const VirtualMachineDescription& desc,
                                                   VMStatusMonitor& monitor,
                                                   const SSHKeyProvider& key_provider,
                                                   AvailabilityZone& zone, const QDir& instance_dir)
    : BaseVirtualMachine{desc.vm_name, desc, key_provider, zone, instance_dir},
      name{text(desc.vm_name)}, monitor{monitor}
{
    if (desc.extra_interfaces.size() > max_extra_interfaces)
        throw std::runtime_error{"VirtualBox does not support more than 8 interfaces"};

    if (vb::run_for_status(
            {QStringLiteral("showvminfo"), name, QStringLiteral("--machinereadable")},
            "Could not get instance info: {}", instance_name, lg::Level::debug))
    {
        change_state(instance_state_for());
        return;
    }

    create_vm();
    change_state(State::off);
}

VirtualBoxVirtualMachine::VirtualBoxVirtualMachine(const std::string& source_vm_name,
                                                   const VirtualMachineDescription& desc,
                                                   VMStatusMonitor& monitor,
                                                   const SSHKeyProvider& key_provider,
                                                   AvailabilityZone& zone, const QDir& instance_dir)
    : BaseVirtualMachine{desc.vm_name, desc, key_provider, zone, instance_dir},
      name{text(desc.vm_name)}, monitor{monitor}
{
    vb::run_or_throw({QStringLiteral("clonevm"), text(source_vm_name), QStringLiteral("--name"),
                      name, QStringLiteral("--register"), QStringLiteral("--basefolder"),
                      base_folder(instance_dir), QStringLiteral("--mode"), QStringLiteral("all"),
                      QStringLiteral("--options"), QStringLiteral("keepdisknames,keepallmacs")},
                     "Could not clone VM: {}", source_vm_name);

    vb::run_or_throw(seed_attachment(name, QStringLiteral("none")),
                     "Could not remove the bootquill file from: {}", instance_name);
    vb::run_or_throw(seed_attachment(name, text(desc.bootquill_iso)),
                     "Could not attach the bootquill file to: {}", instance_name);

    // The clone took the source's settings, among them the source's serial log: it gets one of
    // its own, so that two instances never write one file.
    const auto serial_log = serial_log_path();
    create_serial_log(serial_log);
    vb::run_or_throw({QStringLiteral("modifyvm"), name, QStringLiteral("--uartmode1"),
                      QStringLiteral("file"),
                      platform::Platform::instance().path_to_qstring(serial_log)},
                     "Could not modify VM: {}", instance_name);

    update_clone_mac_addresses();
    remove_all_snapshots();
}

VirtualBoxVirtualMachine::~VirtualBoxVirtualMachine()
{
    update_suspend_status = false;
    top_catch_all(instance_name,
                  [this]
                  {
                      if (current_state() == State::running)
                          suspend();
                  });
}

void VirtualBoxVirtualMachine::create_vm()
{
    const auto serial_log = serial_log_path();
    create_serial_log(serial_log);

    vb::run_or_throw({QStringLiteral("createvm"), QStringLiteral("--name"), name,
                      QStringLiteral("--basefolder"), base_folder(instance_dir),
                      QStringLiteral("--ostype"), QStringLiteral("orlena_64"),
                      QStringLiteral("--register")},
                     "Could not create VM: {}", instance_name);
    vb::run_or_throw(
        modifyvm_arguments(name, desc, platform::Platform::instance().path_to_qstring(serial_log)),
        "Could not modify VM: {}", instance_name);
    vb::run_or_throw({QStringLiteral("storagectl"), name, QStringLiteral("--add"),
                      QStringLiteral("sata"), QStringLiteral("--name"),
                      QString::fromLatin1(storage_controller), QStringLiteral("--portcount"),
                      QStringLiteral("2")},
                     "Could not modify VM: {}", instance_name);
    vb::run_or_throw({QStringLiteral("storageattach"), name, QStringLiteral("--storagectl"),
                      QString::fromLatin1(storage_controller), QStringLiteral("--port"),
                      QStringLiteral("0"), QStringLiteral("--device"), QStringLiteral("0"),
                      QStringLiteral("--type"), QStringLiteral("hdd"), QStringLiteral("--medium"),
                      image_path(desc)},
                     "Could not storageattach HDD: {}", instance_name);
    vb::run_or_throw(seed_attachment(name, text(desc.bootquill_iso)),
                     "Could not storageattach DVD: {}", instance_name);
}

QStringList VirtualBoxVirtualMachine::modifyvm_arguments(const QString& name,
                                                         const VirtualMachineDescription& desc,
                                                         const QString& serial_log)
{
    QStringList arguments{QStringLiteral("modifyvm"),    name,
                          QStringLiteral("--cpus"),      number(desc.num_cores),
                          QStringLiteral("--memory"),    number(desc.mem_size.in_megabytes()),
                          QStringLiteral("--boot1"),     QStringLiteral("disk"),
                          QStringLiteral("--boot2"),     QStringLiteral("none"),
                          QStringLiteral("--boot3"),     QStringLiteral("none"),
                          QStringLiteral("--boot4"),     QStringLiteral("none"),
                          QStringLiteral("--acpi"),      QStringLiteral("on"),
                          QStringLiteral("--firmware"),  QStringLiteral("efi"),
                          QStringLiteral("--rtcuseutc"), QStringLiteral("on"),
                          QStringLiteral("--audio"),     QStringLiteral("none"),
                          QStringLiteral("--uart1"),     QStringLiteral("0x3f8"),
                          QStringLiteral("4"),           QStringLiteral("--uartmode1"),
                          QStringLiteral("file"),        serial_log};

    arguments << QStringLiteral("--nic1") << QStringLiteral("nat") << QStringLiteral("--nictype1")
              << QStringLiteral("virtio") << QStringLiteral("--macaddress1")
              << without_colons(desc.default_mac_address);
    for (std::size_t i = 0; i < desc.extra_interfaces.size(); ++i)
        arguments << bridged_adapter_arguments(static_cast<int>(i) + 2, desc.extra_interfaces[i]);
    return arguments;
}

QStringList VirtualBoxVirtualMachine::bridged_adapter_arguments(int adapter,
                                                                const NetworkInterface& interface)
{
    const auto n = QString::number(adapter);
    return {
        QStringLiteral("--nic") + n,           QStringLiteral("bridged"),
        QStringLiteral("--nictype") + n,       QStringLiteral("virtio"),
        QStringLiteral("--macaddress") + n,    without_colons(interface.mac_address),
        QStringLiteral("--bridgeadapter") + n, text(platform::adapter_description(interface.id))};
}

void VirtualBoxVirtualMachine::update_clone_mac_addresses()
{
    vb::run_for_status({QStringLiteral("modifyvm"), name, QStringLiteral("--macaddress1"),
                        without_colons(desc.default_mac_address)},
                       "Could not update the default network adapter address of: {}", instance_name,
                       lg::Level::debug);
    for (std::size_t i = 0; i < desc.extra_interfaces.size(); ++i)
        vb::run_for_status({QStringLiteral("modifyvm"), name,
                            QStringLiteral("--macaddress") + QString::number(i + 2),
                            without_colons(desc.extra_interfaces[i].mac_address)},
                           "Could not update the network adapter address of: {}", instance_name,
                           lg::Level::debug);
}

void VirtualBoxVirtualMachine::remove_all_snapshots()
{
    const auto listing = QString::fromStdString(
        vb::run_for_output({QStringLiteral("snapshot"), name, QStringLiteral("list")}));
    static const QRegularExpression uuid{QStringLiteral(R"(UUID: ([\w-]+))")};
    for (auto matches = uuid.globalMatch(listing); matches.hasNext();)
        vb::run_or_throw({QStringLiteral("snapshot"), name, QStringLiteral("delete"),
                          matches.next().captured(1)},
                         "Could not delete snapshot: {}", instance_name);
}

VirtualMachine::State VirtualBoxVirtualMachine::instance_state_for() const
{
    const auto run = vb::run_vboxmanage(
        {QStringLiteral("showvminfo"), name, QStringLiteral("--machinereadable")});
    if (run.state.error)
        throw std::runtime_error{
            fmt::format("Failed to run VBoxManage: {}", run.error_text.toStdString())};

    const auto output = QString::fromUtf8(run.output);
    static const QRegularExpression vmstate{QStringLiteral(R"|(VMState="([a-z]+)")|")};
    const auto match = vmstate.match(output);
    if (!match.hasMatch())
    {
        // An unregistered VM makes the tool fail, and reads as unknown without a word.
        if (run.state.exit_code == 0)
            lg::log_error(instance_name, "Failed to parse info output: {}", output.toStdString());
        return State::unknown;
    }

    lg::log_trace(instance_name, "Got VMState: {}", match.captured(1).toStdString());
    return state_from_vmstate(match.captured(1), match.captured(0), instance_name);
}

VirtualMachine::State VirtualBoxVirtualMachine::current_state()
{
    const auto reported = instance_state_for();
    // A pending delayed shutdown and a start in progress are not VirtualBox's to overwrite.
    const auto keeps = [reported](State recorded)
    {
        return (recorded == State::delayed_shutdown && reported == State::running) ||
               recorded == State::starting;
    };
    const State recorded =
        change_state([&](State current) { return keeps(current) ? current : reported; });
    // The cached SSH session of a saved VM is not dropped here: the base lets go of it at its
    // next use, which finds the VM not running.
    return keeps(recorded) ? recorded : reported;
}

void VirtualBoxVirtualMachine::start()
{
    const State previous = change_state(State::starting);
    update_state();
    try
    {
        vb::run_or_throw(
            {QStringLiteral("startvm"), name, QStringLiteral("--type"), QStringLiteral("headless")},
            "Could not start VM: {}", instance_name);
    }
    catch (...)
    {
        // A recorded "starting" would outlive the failure: it is kept until a start-up wait ends.
        change_state(previous);
        update_state();
        throw;
    }
}

void VirtualBoxVirtualMachine::shutdown(ShutdownPolicy policy)
{
    const auto old = current_state();
    try
    {
        check_state_for_shutdown(policy);
    }
    catch (const VMStateIdempotentException& e)
    {
        lg::log_info(instance_name, "{}", e.what());
        return;
    }

    drop_ssh_session();
    // The tool runs without the instance's lock: a start's wait sees the stop only once the state
    // says so, below.
    if (policy == ShutdownPolicy::Poweroff)
    {
        lg::log_info(instance_name, "Forcing shutdown");
        if (state() == State::suspended)
            vb::run_or_throw({QStringLiteral("discardstate"), name}, "Could not power VM off: {}",
                             instance_name);
        else
            vb::run_or_throw({QStringLiteral("controlvm"), name, QStringLiteral("poweroff")},
                             "Could not power VM off: {}", instance_name);
    }
    else
    {
        vb::run_or_throw({QStringLiteral("controlvm"), name, QStringLiteral("acpipowerbutton")},
                         "Could not stop VM: {}", instance_name);
    }

    {
        std::unique_lock lock{session_mutex};
        shutdown_while_starting = false;
        change_state(State::stopped);

        // The start-up wait sees the stop at its next look and says so; should no wait be
        // running any more (or never see it), the shutdown still ends.
        if (old == State::starting &&
            !start_wait.wait_for(lock, start_acknowledgement_timeout(),
                                 [this] { return shutdown_while_starting; }))
            lg::log_warning(instance_name, "No start in progress acknowledged the shutdown");
    }

    port_forwarding_set = false;
    update_state();
}

std::chrono::milliseconds VirtualBoxVirtualMachine::start_acknowledgement_timeout() const
{
    // The start-up wait looks at least once a second, each look a run of the tool (30 s at most).
    return std::chrono::milliseconds{3 * vb::default_timeout_ms};
}

void VirtualBoxVirtualMachine::suspend()
{
    const auto reported = instance_state_for();
    if (is_running(reported))
    {
        vb::run_or_throw({QStringLiteral("controlvm"), name, QStringLiteral("savestate")},
                         "Could not suspend VM: {}", instance_name);
        drop_ssh_session();
        if (update_suspend_status)
        {
            change_state(State::suspended);
            update_state();
        }
    }
    else if (reported == State::stopped)
    {
        lg::log_info(instance_name, "Ignoring suspend issued while stopped");
    }
    monitor.on_suspend();
}

bool VirtualBoxVirtualMachine::set_available(bool)
{
    return false;
}

int VirtualBoxVirtualMachine::ssh_port()
{
    if (port_forwarding_set)
        return forwarded_ssh_port;
    return install_ssh_forwarding();
}

std::uint16_t VirtualBoxVirtualMachine::install_ssh_forwarding()
{
    vb::run_for_status({QStringLiteral("controlvm"), name, QStringLiteral("natpf1"),
                        QStringLiteral("delete"), QStringLiteral("ssh")},
                       "Could not delete SSH port forwarding: {}", instance_name, lg::Level::debug);

    // VirtualBox binds the host port itself, on the loopback address only: no port is held and
    // let go of here for another process to take in between. A port that is taken meanwhile
    // fails the rule, and another one is tried.
    std::set<std::uint16_t> tried;
    for (int attempt = 1;; ++attempt)
    {
        const auto port = pick_port(tried);
        tried.insert(port);
        try
        {
            vb::run_or_throw({QStringLiteral("controlvm"), name, QStringLiteral("natpf1"),
                              QStringLiteral("ssh,tcp,127.0.0.1,%1,,22").arg(port)},
                             "Could not add SSH port forwarding: {}", instance_name);
            forwarded_ssh_port = port;
            port_forwarding_set = true;
            return port;
        }
        catch (const std::runtime_error& e)
        {
            if (attempt == ssh_forwarding_attempts || !loopback_port_taken(port))
                throw;
            lg::log_debug(instance_name, "Port {} is taken, trying another one: {}", port,
                          e.what());
        }
    }
}

std::string VirtualBoxVirtualMachine::ssh_hostname()
{
    return "127.0.0.1";
}

std::string VirtualBoxVirtualMachine::ssh_username()
{
    return desc.ssh_username;
}

std::optional<IPAddress> VirtualBoxVirtualMachine::management_ipv4()
{
    return std::nullopt;
}

std::vector<IPAddress> VirtualBoxVirtualMachine::get_all_ipv4()
{
    auto addresses = BaseVirtualMachine::get_all_ipv4();
    const IPAddress nat_address{nat_guest_address};
    std::erase(addresses, nat_address);
    return addresses;
}

void VirtualBoxVirtualMachine::update_state()
{
    monitor.store_instance_state(instance_name, state());
}

void VirtualBoxVirtualMachine::update_cpus(int num_cores)
{
    vb::run_or_throw(
        {QStringLiteral("modifyvm"), name, QStringLiteral("--cpus"), number(num_cores)},
        "Could not update CPUs: {}", instance_name);
}

void VirtualBoxVirtualMachine::resize_memory(const MemorySize& new_size)
{
    vb::run_or_throw({QStringLiteral("modifyvm"), name, QStringLiteral("--memory"),
                      number(new_size.in_megabytes())},
                     "Could not update memory: {}", instance_name);
}

void VirtualBoxVirtualMachine::resize_disk(const MemorySize& new_size)
{
    vb::run_or_throw({QStringLiteral("modifyhd"), image_path(desc), QStringLiteral("--resizebyte"),
                      number(new_size.in_bytes())},
                     "Could not resize image: {}", instance_name);
}

void VirtualBoxVirtualMachine::add_network_interface(int index, const std::string& default_mac_addr,
                                                     const NetworkInterface& extra_interface)
{
    vb::run_or_throw(QStringList{QStringLiteral("modifyvm"), name} +
                         bridged_adapter_arguments(index + 2, extra_interface),
                     "Could not add network interface: {}", instance_name);
    edit_bootquill_iso(default_mac_addr, extra_interface);
}

fs::path VirtualBoxVirtualMachine::serial_log_path() const
{
    return platform::Platform::instance().qstring_to_path(instance_dir.absolutePath()) /
           (instance_name + ".log");
}

std::shared_ptr<Snapshot> VirtualBoxVirtualMachine::make_specific_snapshot(
    const std::string& snapshot_name, const std::string& comment, const std::string& instance_id,
    const VMSpecs& specs, std::shared_ptr<Snapshot> parent)
{
    return std::make_shared<VirtualBoxSnapshot>(snapshot_name, comment, instance_id,
                                                std::move(parent), instance_name, specs, *this);
}

std::shared_ptr<Snapshot> VirtualBoxVirtualMachine::make_specific_snapshot(const QString& filename)
{
    const auto& platform = platform::Platform::instance();
    return std::make_shared<VirtualBoxSnapshot>(
        platform.path_to_qstring(platform.qstring_to_path(filename)), *this, desc);
}
} // namespace kestrovia
