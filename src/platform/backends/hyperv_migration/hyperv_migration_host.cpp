#include <kestrovia/platform/backends/hyperv/powershell_words.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration_host.h>
#include <kestrovia/platform/powershell_session.h>

#include <QStringList>

namespace kestrovia::hyperv
{
namespace
{
// The name as one single-quoted literal of the session, as the backend writes its names.
std::string quoted(std::string_view vm_name)
{
    return hyperv_backend::quote_for_powershell(std::string{vm_name}).toStdString();
}

std::string with_placeholder(std::string_view text, std::string_view value)
{
    std::string result{text};
    const auto at = result.find("%1");
    result.replace(at, 2, value);
    return result;
}
} // namespace

std::string hyperv_state_command(std::string_view vm_name)
{
    return with_placeholder(
        "Get-VM -Name %1 -ErrorAction Stop | Select-Object -ExpandProperty State", quoted(vm_name));
}

std::string disk_layout_script(std::string_view vm_name)
{
    return with_placeholder(disk_layout_script_template, quoted(vm_name));
}

bool HyperVMigrationHost::query_state(const std::string& vm_name, QString& output,
                                      QString& error) const
{
    // A one-off interpreter takes the command line itself: the interpreter's own start options
    // ("-NoProfile", "-NonInteractive", "-Command") are the session layer's business here.
    return PowerShellSession::exec({QString::fromStdString(hyperv_state_command(vm_name))}, vm_name,
                                   &output, &error);
}

bool HyperVMigrationHost::query_disk_layout(const std::string& vm_name, QString& output,
                                            QString& error) const
{
    PowerShellSession session{vm_name};
    return session.run(QStringList{QString::fromStdString(disk_layout_script(vm_name))}, &output,
                       &error);
}
} // namespace kestrovia::hyperv
