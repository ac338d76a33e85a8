/*
 * Drives Hyper-V through PowerShell commands: it checks that the host can run machines, builds,
 * clones and removes them, lists and creates virtual switches, and turns disk images into resized
 * VHDX files. Commands are passed as lists of words, with free-form names and paths quoted first,
 * and the answers come back as text that is compared or parsed here. An image passes through two
 * steps: an external tool converts the source under a time limit, then the instance image is
 * unsparsed and resized. Failures found here are thrown as std::runtime_error, but the result of
 * removing a machine is ignored.
 */
#include <kestrovia/availability_zone_manager.h>
#include <kestrovia/platform/backends/hyperv/hyperv_virtual_machine.h>
#include <kestrovia/platform/backends/hyperv/hyperv_virtual_machine_factory.h>
#include <kestrovia/platform/backends/hyperv/powershell_words.h>
#include <kestrovia/platform/backends/shared/qemu_img/image_format_probe.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/powershell_session.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/process/process_factory.h>
#include <kestrovia/process/qemuimg_process_spec.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/virtual_machine_description.h>

#include <QDir>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace kestrovia
{
namespace
{
namespace fs = std::filesystem;
using hyperv_backend::property_of;
using hyperv_backend::quote_for_powershell;
using hyperv_backend::quote_path_for_powershell;

std::string text(const QString& value)
{
    return value.toStdString();
}

// "<message> - error executing powershell command.[ Detail: <detail>]"
std::runtime_error powershell_error(const std::string& message, const QString& detail)
{
    return std::runtime_error{
        fmt::format("{} - error executing powershell command.{}", message,
                    detail.isEmpty() ? std::string{} : fmt::format(" Detail: {}", text(detail)))};
}

// Health check

const QStringList windows_version_key{
    QStringLiteral("Get-ItemProperty"), QStringLiteral("-Path"),
    QStringLiteral("'HKLM:\\Software\\Microsoft\\Windows NT\\CurrentVersion'")};
// Like the other query lists here, this is a command without the property to read. property_of
// takes its list by value, so appending the Select-Object words leaves the constant intact for the
// next query.
const QStringList computer_system{QStringLiteral("Get-CimInstance Win32_ComputerSystem")};
const QStringList processor{QStringLiteral("Get-CimInstance Win32_Processor")};
const QStringList management_service{QStringLiteral("Get-Service"), QStringLiteral("-Name"),
                                     QStringLiteral("vmms")};

// The feature name goes in without quotes, so it must be a single plain word such as
// Microsoft-Hyper-V.
QStringList optional_feature(const QString& feature)
{
    return {QStringLiteral("Get-WindowsOptionalFeature"), QStringLiteral("-Online"),
            QStringLiteral("-FeatureName"), feature};
}

// Runs the host checks in a fixed order through one PowerShell session. The first check that fails
// throws with a message meant for the user; returning normally means that none objected.
class HealthCheck
{
public:
    void run()
    {
        check_windows_version();
        QString hypervisor_present;
        ask(computer_system, "HypervisorPresent", hypervisor_present);
        // Only the literal answer "False" counts as absent. An empty or different answer skips
        // both the processor check and the reboot message.
        const bool hypervisor_absent = hypervisor_present == QStringLiteral("False");
        // While a hypervisor is running, Windows can report these processor properties as False on
        // a healthy host, so they are consulted only when none is present.
        if (hypervisor_absent)
            check_processor();
        check_features();
        check_management_service();
        // Comes last so that a disabled feature or service is named first. Once those are in
        // order, an absent hypervisor is put down to a pending reboot.
        if (hypervisor_absent)
            fail("The computer needs to be rebooted in order for Hyper-V to be fully available");
    }

private:
    // Extends the command to, for example, "Get-Service -Name vmms | Select-Object -ExpandProperty
    // Status", so that the output is the bare value and not a table. The result tells whether the
    // command succeeded; some callers judge by the text alone.
    bool ask(const QStringList& command, const char* property, QString& output)
    {
        return power_shell.run(property_of(command, QString::fromLatin1(property)), &output);
    }

    [[noreturn]] static void fail(const char* message) { throw std::runtime_error{message}; }

    void check_windows_version()
    {
        QString major;
        ask(windows_version_key, "CurrentMajorVersionNumber", major);
        bool number = false;
        const auto version = major.toInt(&number, 10);
        // An empty or non-numeric answer fails the conversion and is refused just like a number
        // below 10.
        if (!number || version < 10)
            fail("Kestrovia support for Hyper-V requires Windows 10 or newer");
        // The release matters for major version 10 alone; an 11 passes without a second query.
        if (major != QStringLiteral("10"))
            return;

        QString release;
        ask(windows_version_key, "ReleaseId", release);
        // This compares text, not numbers: "1709" sorts before "1803" and is refused, while "1809"
        // passes, and so does "20H2" because '2' sorts after '1'. An empty answer sorts first and
        // is refused.
        if (release < QStringLiteral("1803"))
            fail("Kestrovia requires at least Windows 10 version 1803. Please update your system.");
    }

    // Objects only to a successful query that answers "False". A query that fails is passed over,
    // and the feature and service checks still follow.
    void check_processor()
    {
        QString output;
        if (ask(processor, "VirtualizationFirmwareEnabled", output) &&
            output == QStringLiteral("False"))
            fail("Virtualization support appears to be disabled in the BIOS.\n"
                 "Enter your BIOS setup and enable Virtualization Technology (VT).");
        if (ask(processor, "SecondLevelAddressTranslationExtensions", output) &&
            output == QStringLiteral("False"))
            fail("The CPU does not have proper virtualization extensions to support Hyper-V");
    }

    void check_features()
    {
        QString state;
        if (!ask(optional_feature(QStringLiteral("Microsoft-Hyper-V")), "State", state))
            fail("Cannot determine if Hyper-V is available on this system.");
        // The command succeeded but yielded no state, which is taken to mean that this Windows
        // edition does not offer the feature. This has to precede the comparison with "Enabled",
        // which would report an empty state as merely disabled.
        if (state.isEmpty())
            fail("Hyper-V is not available on this edition of Windows 10. Please upgrade to one of "
                 "Pro, Enterpriseor Education editions.");
        if (state != QStringLiteral("Enabled"))
            fail("The Hyper-V Windows feature is disabled. Please enable by using the following\n"
                 "command in an Administrator Powershell and reboot:\n"
                 "Enable-WindowsOptionalFeature -Online -FeatureName Microsoft-Hyper-V -All");

        // The hypervisor is a feature of its own and can be off while the Hyper-V feature above it
        // is enabled, so it is asked about separately.
        ask(optional_feature(QStringLiteral("Microsoft-Hyper-V-Hypervisor")), "State", state);
        if (state != QStringLiteral("Enabled"))
            fail("The Hyper-V Hypervisor is disabled. Please enable by using the following\n"
                 "command in an Administrator Powershell and reboot:\n"
                 "Enable-WindowsOptionalFeature -Online -FeatureName Microsoft-Hyper-V-Hypervisor");
    }

    void check_management_service()
    {
        QString status;
        if (!ask(management_service, "Status", status))
            fail("The Hyper-V service does not exist. Ensure Hyper-V is installed correctly.");
        // A stopped service is the one state acted on; any other, such as "Running", ends the
        // check.
        if (status != QStringLiteral("Stopped"))
            return;

        QString start_type;
        // Windows refuses to start a disabled service, so the start type is read first and the
        // user learns the cause instead of getting the general start failure below.
        ask(management_service, "StartType", start_type);
        if (start_type == QStringLiteral("Disabled"))
            fail("The Hyper-V service is set to disabled. Please re-enable \"vmms\".");
        if (!power_shell.run(
                {QStringLiteral("Start-Service"), QStringLiteral("-Name"), QStringLiteral("vmms")}))
            fail("Could not start the Hyper-V service");
    }

    PowerShellSession power_shell{"Hyper-V Health Check"};
};

// Switch listing

// The switches as CSV records with every field quoted, so that a comma or a line break inside a
// name or a note stays inside its field.
const QStringList& switch_listing_arguments()
{
    // Built once, on the first call, and shared by reference afterwards. The four properties fix
    // the number and order of the CSV fields: networks() counts them and switch_record() reads
    // them by index, so all three must change together.
    static const QStringList arguments = []
    {
        QStringList words{QStringLiteral("Get-VMSwitch"),
                          QStringLiteral("-ComputerName"),
                          QStringLiteral("localhost"),
                          QStringLiteral("|"),
                          QStringLiteral("Select-Object"),
                          QStringLiteral("-Property"),
                          QStringLiteral("Name,SwitchType,NetAdapterInterfaceDescription,Notes")};
        // Splits into seven separate words. Skipping one row drops the CSV header, which would
        // otherwise be read as a switch, and -NoTypeInformation keeps a type line from taking the
        // header's place as the first row.
        words += QStringLiteral("| ConvertTo-Csv -NoTypeInformation | Select-Object -Skip 1")
                     .split(u' ', Qt::SkipEmptyParts);
        return words;
    }();
    return arguments;
}

using Record = QStringList;

// Records end at a line break outside quotes; empty ones are dropped. A quoted field holds
// anything, with "" standing for one quote. None when a quote is left open.
std::optional<std::vector<Record>> parse_csv(const QString& output)
{
    std::vector<Record> records;
    Record record;
    QString field;
    // quoted holds between an opening quote and its closing one. field_started marks a field that
    // exists without having any text, so a line with just "" makes a record of one empty field
    // while a blank line makes none.
    bool quoted = false, field_started = false;
    const auto end_field = [&]
    {
        record << field;
        field.clear();
        field_started = false;
    };
    const auto end_record = [&]
    {
        // For "\r\n" the first character closes the record and the second finds nothing begun, so
        // no empty record appears. A record that already has fields gets one more here, the one
        // after its last comma: x, becomes x and an empty field.
        if (!record.isEmpty() || field_started || !field.isEmpty())
        {
            end_field();
            records.push_back(std::exchange(record, {}));
        }
    };

    for (qsizetype i = 0; i < output.size(); ++i)
    {
        const auto c = output[i];
        if (quoted)
        {
            // Inside quotes, commas and line breaks are ordinary text. A doubled quote adds one
            // and skips its partner through ++i, so "a ""b"", c" is read as the single field a
            // "b", c.
            if (c != u'"')
                field += c;
            else if (i + 1 < output.size() && output[i + 1] == u'"')
                field += output[++i];
            else
                quoted = false;
            continue;
        }
        if (c == u'"')
        {
            quoted = true;
            field_started = true;
        }
        else if (c == u',')
        {
            field_started = true;
            end_field();
            field_started = true;
        }
        else if (c == u'\r' || c == u'\n')
            end_record();
        else
        {
            field += c;
            field_started = true;
        }
    }
    // Input that ends inside quotes is incomplete, and its last record cannot be relied on. Empty
    // input is different: it gives an empty list, which means no switches.
    if (quoted)
        return std::nullopt;
    end_record();
    return records;
}

std::string joined(const std::vector<std::string>& items)
{
    return fmt::format("{}", fmt::join(items, ", "));
}

// Reads name, type, adapter description and notes by position. The caller must have checked that
// there are exactly four fields, as the indexes are not tested here.
NetworkInterfaceInfo switch_record(const Record& fields,
                                   const std::vector<NetworkInterfaceInfo>& adapters)
{
    const auto& name = fields[0];
    const auto& type = fields[1];
    const auto& adapter_description = fields[2];
    const auto& notes = fields[3];

    std::vector<std::string> links;
    // The listing names the adapter by its description, so that is what is matched to find the
    // adapter's id. The first match wins; without one the switch has no link, and an external
    // switch is then described without the "via" part.
    if (!adapter_description.isEmpty())
    {
        const auto adapter =
            std::find_if(adapters.begin(), adapters.end(),
                         [&](const NetworkInterfaceInfo& candidate)
                         { return candidate.description == text(adapter_description); });
        if (adapter != adapters.end())
            links.push_back(adapter->id);
    }

    std::string description;
    const auto type_has = [&type](const char* word)
    { return type.contains(QLatin1String{word}, Qt::CaseInsensitive); };
    // External is tested first because it is the one type that may have a link. The next branch
    // refuses a link on any other type, so the remaining branches deal with switches that have
    // none.
    if (type_has("external"))
        description = links.empty() ? std::string{"Virtual Switch with external networking"}
                                    : fmt::format("Virtual Switch with external networking via "
                                                  "\"{}\"",
                                                  joined(links));
    else if (!links.empty())
        throw std::runtime_error{
            fmt::format("Unexpected link(s) for non-external switch: {}", joined(links))};
    else if (type_has("private"))
        description = "Private virtual switch";
    else if (type_has("internal"))
        description = "Virtual Switch with internal networking";
    else
        description = fmt::format("Unknown Virtual Switch type: {}", text(type));

    // A private switch with the note "lab" ends up as "Private virtual switch (lab)".
    if (!notes.isEmpty())
        description = fmt::format("{} ({})", description, text(notes));

    return {text(name), "switch", description, links, false};
}

// Image preparation

struct ToolRun
{
    // False only when the tool started and then overran its deadline. A tool that could not start
    // reports true, so the state must be checked as well before the output is used.
    bool finished;
    ProcessState state;
    QString standard_error;
};

// Runs the tool to its end or to the deadline and reports the outcome as a value; telling a
// timeout from a failure and removing the unfinished target are left to the caller.
ToolRun run_image_tool(const QStringList& arguments, const fs::path& source, const fs::path& target)
{
    auto process = ProcessFactory::instance().create_process(
        std::make_unique<QemuImgProcessSpec>(arguments, source, target));
    using Clock = std::chrono::steady_clock;
    // One deadline covers both waits: if starting takes two seconds, the conversion has two
    // seconds less.
    const auto deadline =
        Clock::now() +
        std::chrono::milliseconds{HyperVVirtualMachineFactory::image_conversion_timeout_ms};
    const auto remaining_ms = [&deadline]
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Clamped at zero because a deadline passed by 1 ms would give -1, which Qt's wait
        // functions take as waiting without limit.
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    };

    process->start();
    if (!process->wait_for_started(remaining_ms()))
        // A tool that never ran did not time out: its own error says why.
        return {true, process->process_state(), process->error_string()};
    const bool finished = process->wait_for_finished(remaining_ms());
    // An overrunning tool is killed rather than left writing to a file that the caller goes on to
    // remove.
    if (!finished)
        process->kill();
    return {finished, process->process_state(),
            QString::fromUtf8(process->read_all_standard_error())};
}
} // namespace

// The subdirectory name is converted with its explicit length, so it needs no terminating zero.
HyperVVirtualMachineFactory::HyperVVirtualMachineFactory(const QString& data_dir,
                                                         AvailabilityZoneManager& az_manager)
    : BaseVirtualMachineFactory{
          Utils::instance().compose_instances_dir(
              data_dir, QString{},
              QString::fromUtf8(instances_subdir.data(),
                                static_cast<qsizetype>(instances_subdir.size()))),
          az_manager}
{
}

VirtualMachine::UPtr
HyperVVirtualMachineFactory::create_virtual_machine(const VirtualMachineDescription& desc,
                                                    const SSHKeyProvider& key_provider,
                                                    VMStatusMonitor& monitor)
{
    const QDir instance_directory{get_instance_directory(desc.vm_name)};
    // This backend reports no support for availability zones, so new and cloned machines alike are
    // placed in the default zone.
    auto& zone = az_manager.get_zone(az_manager.get_default_zone_name());
    return std::make_unique<HyperVVirtualMachine>(desc, monitor, key_provider, zone,
                                                  instance_directory);
}

VirtualMachine::UPtr HyperVVirtualMachineFactory::clone_vm_impl(
    const std::string& src_name, const VMSpecs& src_specs, const VirtualMachineDescription& desc,
    VMStatusMonitor& monitor, const SSHKeyProvider& key_provider)
{
    // The directory is that of the new machine, taken from desc; the source machine is passed on
    // by name and specs.
    const QDir instance_directory{get_instance_directory(desc.vm_name)};
    auto& zone = az_manager.get_zone(az_manager.get_default_zone_name());
    return std::make_unique<HyperVVirtualMachine>(src_name, src_specs, desc, monitor, key_provider,
                                                  zone, instance_directory);
}

// The name is quoted because it is inserted into a command line, and -Force suppresses the
// confirmation prompt, which nobody could answer here.
void HyperVVirtualMachineFactory::remove_resources_for_impl(const std::string& name)
{
    // A machine that is gone already is what this asks for; the result tells nothing more.
    PowerShellSession::exec({QStringLiteral("Remove-VM"), QStringLiteral("-Name"),
                             quote_for_powershell(name), QStringLiteral("-Force")},
                            name);
}

std::string HyperVVirtualMachineFactory::backend_driver_name() const
{
    return "hyperv";
}

bool HyperVVirtualMachineFactory::supports_availability_zones() const
{
    return false;
}

void HyperVVirtualMachineFactory::hypervisor_health_check()
{
    HealthCheck{}.run();
}

// Returns the switches first and the Ethernet adapters after them. The adapters are gathered
// before the switches are read because switch_record() needs them to resolve links.
std::vector<NetworkInterfaceInfo> HyperVVirtualMachineFactory::networks() const
{
    std::vector<NetworkInterfaceInfo> adapters;
    for (const auto& [name, info] : platform::Platform::instance().get_network_interfaces_info())
        if (info.type == "Ethernet")
            adapters.push_back(info);

    QString output, error_output;
    if (!PowerShellSession::exec(switch_listing_arguments(), "Hyper-V Switch Listing", &output,
                                 &error_output))
        throw powershell_error("Could not determine available networks", error_output);

    const auto records = parse_csv(output);
    const auto unexpected = [&output]
    {
        return std::runtime_error{
            fmt::format("Could not determine available networks - unexpected powershell output: {}",
                        text(output))};
    };
    if (!records)
        throw unexpected();

    std::vector<NetworkInterfaceInfo> result;
    for (const auto& fields : *records)
    {
        // Guards the fixed indexes in switch_record(). One malformed record rejects the whole
        // listing instead of leaving a switch out unnoticed.
        if (fields.size() != 4)
            throw unexpected();
        result.push_back(switch_record(fields, adapters));
    }

    // Taken before adapters are appended, so that the search below covers switches alone. begin()
    // is fetched anew in each round because push_back may move the elements.
    const auto switch_count = result.size();
    for (auto adapter : adapters)
    {
        // An adapter that some switch already links to needs no authorization. If one switch links
        // to "Ethernet" and none to "Ethernet 2", only the second is marked.
        adapter.needs_authorization =
            std::none_of(result.begin(), result.begin() + switch_count,
                         [&adapter](const NetworkInterfaceInfo& network)
                         {
                             return std::find(network.links.begin(), network.links.end(),
                                              adapter.id) != network.links.end();
                         });
        result.push_back(std::move(adapter));
    }
    return result;
}

// Builds an external switch on the adapter and returns the switch's name: the id "Ethernet 2"
// gives "ExtSwitch (Ethernet 2)".
std::string HyperVVirtualMachineFactory::create_bridge_with(const NetworkInterfaceInfo& interface)
{
    const auto adapter = QString::fromStdString(interface.id);
    const auto switch_name = QStringLiteral("ExtSwitch (%1)").arg(adapter);

    QString output, error_output;
    // -AllowManagementOS keeps the host itself connected through the adapter that the switch takes
    // over. $true stays unquoted so that PowerShell reads a boolean and not a string.
    const bool created = PowerShellSession::exec(
        {QStringLiteral("New-VMSwitch"), QStringLiteral("-NetAdapterName"),
         quote_for_powershell(adapter), QStringLiteral("-Name"), quote_for_powershell(switch_name),
         QStringLiteral("-AllowManagementOS"), QStringLiteral("$true"), QStringLiteral("-Notes"),
         QStringLiteral("'Created by Kestrovia'"), QStringLiteral("-ComputerName"),
         QStringLiteral("localhost"), QStringLiteral("|"), QStringLiteral("Select-Object"),
         QStringLiteral("-ExpandProperty"), QStringLiteral("Name")},
        "Hyper-V Switch Creation", &output, &error_output);
    if (!created)
        throw powershell_error("Could not create external switch", error_output);
    // The pipeline prints the name of the switch it created. Any other text counts as a failure
    // even though the command succeeded, and is passed on as the detail.
    if (output != switch_name)
        throw powershell_error("Could not create external switch", output);
    return text(switch_name);
}

// Returns a copy of the image description with only the path changed, or the description as it
// came when the content is VHDX already. The decision rests on the probed format, not on the file
// extension.
VMImage HyperVVirtualMachineFactory::prepare_source_image(const VMImage& source_image)
{
    const auto& source = source_image.path;
    std::string format;
    try
    {
        // A downloaded image that names other files would make the tool read them; and the tool
        // is told the format rather than left to guess it from the content.
        backend::check_self_contained_image(source);
        format = backend::probe_image_format(source);
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error{
            fmt::format("Conversion of image to vhdx failed with error: {}", e.what())};
    }
    // Converting a VHDX into its own path would destroy it; it is in the backend's format.
    if (format == "vhdx")
        return source_image;

    // Only the last extension is replaced, so disk.tar.img becomes disk.tar.vhdx in the same
    // directory.
    const auto target = source.parent_path() / (source.stem().string() + ".vhdx");
    // Written under a name of its own, so that a failed or interrupted conversion leaves no disk
    // that looks complete.
    auto partial = target;
    // += extends the file name to disk.vhdx.part, whereas / would add a path component below it.
    partial += ".part";
    const auto& files = FileOps::instance();
    std::error_code ignored;
    // Clears what an interrupted earlier run may have left. Usually there is nothing to remove, so
    // the error code is ignored.
    files.remove(partial, ignored);

    const auto& platform = platform::Platform::instance();
    // The dynamic subformat lets the file grow as data is written instead of taking up the full
    // disk size at once.
    const auto run = run_image_tool({QStringLiteral("convert"), QStringLiteral("-f"),
                                     QString::fromStdString(format), QStringLiteral("-o"),
                                     QStringLiteral("subformat=dynamic"), QStringLiteral("-O"),
                                     QStringLiteral("vhdx"), platform.path_to_qstring(source),
                                     platform.path_to_qstring(partial)},
                                    source, partial);
    if (!run.finished || !run.state.completed_successfully())
        files.remove(partial, ignored);
    // Tested before the process state because a killed tool has not completed successfully either
    // and would be reported as a conversion error.
    if (!run.finished)
        throw std::runtime_error{"Conversion of image to vhdx timed out..."};
    if (!run.state.completed_successfully())
        throw std::runtime_error{"Conversion of image to vhdx failed with error: " +
                                 text(run.standard_error)};

    // Source, partial and target share a directory, so this is a plain rename: the final name
    // appears only once the content is complete.
    if (files.exists(partial, ignored))
        files.rename(partial, target);
    if (!files.exists(target, ignored))
        throw std::runtime_error{"vhdx image file is missing"};

    auto prepared = source_image;
    prepared.path = target;
    return prepared;
}

void HyperVVirtualMachineFactory::prepare_instance_image(const VMImage& instance_image,
                                                         const VirtualMachineDescription& desc)
{
    PowerShellSession power_shell{desc.vm_name};
    const auto image = quote_path_for_powershell(instance_image.path);
    // The 0 clears the sparse flag. Hyper-V does not accept sparse virtual disk files, so this has
    // to come before the resize.
    power_shell.run_or_throw({QStringLiteral("fsutil"), QStringLiteral("sparse"),
                              QStringLiteral("setFlag"), image, QStringLiteral("0")},
                             fmt::format("Failed to {} instance image", "unsparse"));
    // The size is given in plain bytes, so 5 GiB is passed as 5368709120.
    power_shell.run_or_throw({QStringLiteral("Resize-VHD"), QStringLiteral("-Path"), image,
                              QStringLiteral("-SizeBytes"),
                              QString::number(desc.disk_space.in_bytes())},
                             fmt::format("Failed to {} instance image", "resize"));
}
} // namespace kestrovia
