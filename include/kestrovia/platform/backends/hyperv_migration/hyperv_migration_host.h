// What the migration asks Hyper-V about one machine: its state and the disks of the machine and
// of its checkpoints. The texts are PowerShell commands in which the machine's name is always one
// single-quoted literal; the singleton runs them, so that tests and hosts without Hyper-V can
// answer in its place.
#pragma once

#include <kestrovia/utils/singleton.h>

#include <QString>

#include <string>
#include <string_view>

namespace kestrovia::hyperv
{
// "Get-VM -Name '<name>' -ErrorAction Stop | Select-Object -ExpandProperty State".
std::string hyperv_state_command(std::string_view vm_name);

// The one-line script that prints {"ActiveDisk": ..., "Snapshots": [{"Name", "Path"}, ...]}.
std::string disk_layout_script(std::string_view vm_name);
inline constexpr std::string_view disk_layout_script_template =
    "$vmName=%1; $primary=@(Get-VMHardDiskDrive -VMName $vmName -ErrorAction Stop | Where-Object "
    "{$_.ControllerType -eq 'SCSI' -and $_.ControllerNumber -eq 0 -and $_.ControllerLocation -eq "
    "0}); if ($primary.Count -ne 1) { throw 'Expected one primary disk' }; "
    "$checkpoints=@(Get-VMCheckpoint -VMName $vmName -ErrorAction Stop | ForEach-Object { "
    "$disk=@(Get-VMHardDiskDrive -VMSnapshot $_ | Where-Object {$_.ControllerType -eq 'SCSI' -and "
    "$_.ControllerNumber -eq 0 -and $_.ControllerLocation -eq 0}); if ($disk.Count -ne 1) { throw "
    "'Expected one checkpoint disk' }; [PSCustomObject]@{Name=$_.Name;Path=$disk[0].Path} }); "
    "[PSCustomObject]@{ActiveDisk=$primary[0].Path;Snapshots=$checkpoints} | ConvertTo-Json "
    "-Compress -Depth 4";

class HyperVMigrationHost : public Singleton<HyperVMigrationHost>
{
public:
    explicit HyperVMigrationHost(const Singleton<HyperVMigrationHost>::Pass& pass) noexcept
        : Singleton<HyperVMigrationHost>{pass}
    {
    }
    virtual ~HyperVMigrationHost() = default;

    // Runs the state command in a PowerShell of its own; whether the run succeeded, with its
    // trimmed standard output and its error output.
    virtual bool query_state(const std::string& vm_name, QString& output, QString& error) const;
    // Runs the disk-layout script in a session named after the machine.
    virtual bool query_disk_layout(const std::string& vm_name, QString& output,
                                   QString& error) const;
};
} // namespace kestrovia::hyperv
