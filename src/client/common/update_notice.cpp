#include <kestrovia/client/common/update_notice.h>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace kestrovia::cmd
{
namespace
{
// Characters, not bytes, so that a non-ASCII title does not widen the frame.
std::size_t utf8_length(std::string_view text)
{
    return std::count_if(text.begin(), text.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}
} // namespace

bool update_available(const UpdateInfo& update_info)
{
    return !update_info.version().empty();
}

std::string update_notice(const UpdateInfo& update_info)
{
    const auto message =
        fmt::format("{}\n{}\n\nGo here for more information: {}", update_info.title(),
                    update_info.description(), update_info.url());

    std::size_t width = 50;
    for (std::size_t start = 0; start <= message.size();)
    {
        const auto end = std::min(message.find('\n', start), message.size());
        width = std::max(width, utf8_length(std::string_view{message}.substr(start, end - start)));
        start = end + 1;
    }

    const std::string row(width, '#');
    return fmt::format("\n{}\n{}\n{}\n", row, message, row);
}
} // namespace kestrovia::cmd
