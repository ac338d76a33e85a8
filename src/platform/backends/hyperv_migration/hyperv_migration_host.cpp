#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration_host.h>
#include <kestrovia/platform/powershell_session.h>

#include <QStringList>

#include <array>

namespace kestrovia::hyperv
{
namespace
{
// PowerShell ends a single-quoted literal at any of these, not only at the ASCII quote.
constexpr std::array<std::string_view, 5> single_quotes{"'", "\u2018", "\u2019", "\u201A",
                                                        "\u201B"};

std::string with_placeholder(std::string_view text, std::string_view value)
{
    std::string result{text};
    const auto at = result.find("%1");
    result.replace(at, 2, value);
    return result;
}
} // namespace

std::string quote_for_powershell(std::string_view text)
{
    std::string quoted{"'"};
    while (!text.empty())
    {
        bool was_quote = false;
        for (const auto quote : single_quotes)
        {
            if (text.starts_with(quote))
            {
                quoted.append(quote).append(quote);
                text.remove_prefix(quote.size());
                was_quote = true;
                break;
            }
        }
        if (!was_quote)
        {
            quoted.push_back(text.front());
            text.remove_prefix(1);
        }
    }
    return quoted.append("'");
}

std::string hyperv_state_command(std::string_view vm_name)
{
    return with_placeholder(
        "Get-VM -Name %1 -ErrorAction Stop | Select-Object -ExpandProperty State",
        quote_for_powershell(vm_name));
}

std::string disk_layout_script(std::string_view vm_name)
{
    return with_placeholder(disk_layout_script_template, quote_for_powershell(vm_name));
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
