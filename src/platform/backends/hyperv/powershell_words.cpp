#include <kestrovia/platform/backends/hyperv/powershell_words.h>
#include <kestrovia/platform/platform.h>

namespace kestrovia::hyperv_backend
{
namespace
{
// Each of these ends a single-quoted literal in PowerShell; doubled, it stands for itself.
bool ends_single_quoted_literal(QChar c)
{
    switch (c.unicode())
    {
    case u'\'':
    case u'\u2018':
    case u'\u2019':
    case u'\u201A':
    case u'\u201B':
        return true;
    default:
        return false;
    }
}
} // namespace

QString quote_for_powershell(const QString& text)
{
    QString quoted;
    quoted.reserve(text.size() + 2);
    quoted += u'\'';
    for (const auto c : text)
    {
        if (ends_single_quoted_literal(c))
            quoted += c;
        quoted += c;
    }
    quoted += u'\'';
    return quoted;
}

QString quote_for_powershell(const std::string& text)
{
    return quote_for_powershell(QString::fromStdString(text));
}

QString quote_path_for_powershell(const std::filesystem::path& path)
{
    // The platform writes the path as its tools read it: with "/" separators on the host that
    // runs Hyper-V; on this one a backslash is a character of a file name and stays.
    return quote_for_powershell(platform::Platform::instance().path_to_qstring(path));
}

QStringList property_of(QStringList command, const QString& property)
{
    command << QStringLiteral("|") << QStringLiteral("Select-Object")
            << QStringLiteral("-ExpandProperty") << property;
    return command;
}
} // namespace kestrovia::hyperv_backend
