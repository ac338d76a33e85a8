#include <kestrovia/utils/json_escaped_formatter.h>

#include <QString>
#include <boost/json.hpp>

namespace kestrovia
{
namespace
{
QString from_utf16(std::u16string_view text)
{
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}
} // namespace

std::string json_escaped(std::string_view utf8)
{
    // The JSON library's serializer does the escaping; only its quotation marks go.
    auto quoted = boost::json::serialize(boost::json::string_view{utf8.data(), utf8.size()});
    return quoted.substr(1, quoted.size() - 2);
}

std::string json_escaped(std::u16string_view utf16)
{
    return json_escaped(from_utf16(utf16).toStdString());
}

std::u16string json_escaped_utf16(std::u16string_view utf16)
{
    return QString::fromStdString(json_escaped(utf16)).toStdU16String();
}

std::wstring json_escaped_wide(std::u16string_view utf16)
{
    return QString::fromStdString(json_escaped(utf16)).toStdWString();
}
} // namespace kestrovia
