// How the Hyper-V backend writes values into the command lines of its PowerShell session: every
// name, path and address goes in as a single-quoted literal, so that no value can change what a
// command does (a double-quoted text would expand "$(...)"; a bare one would split at blanks).
#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>
#include <string>

namespace kestrovia::hyperv_backend
{
// The Default Switch's identifier, fixed by the host.
inline constexpr const char* default_switch_id = "C08CB7B8-9B3C-408E-8E30-5E16A3AEB444";

// The text as a single-quoted literal: every quotation mark that ends such a literal (the ASCII
// one and the four typographic ones that PowerShell takes for it) is doubled inside.
QString quote_for_powershell(const QString& text);
QString quote_for_powershell(const std::string& text);
// A path as the platform writes it for tools (separators as "/"), quoted.
QString quote_path_for_powershell(const std::filesystem::path& path);

// The command followed by "|", "Select-Object", "-ExpandProperty" and the property, so that the
// output is the property's bare value.
QStringList property_of(QStringList command, const QString& property);
} // namespace kestrovia::hyperv_backend
