/*
 * Builds gRPC statuses and texts whose size stays limited however many errors come in. Lists are
 * cut to a maximum number of entries, each shortened in the middle, with a count of the rest.
 * bounded_status() works on a finished status instead and measures its message as it will be
 * encoded for sending.
 */
#include <kestrovia/rpc/error_list.h>
#include <kestrovia/utils/string_utils.h>

namespace kestrovia
{
namespace
{
// gRPC percent-encodes a status message: printable ASCII other than "%" passes as it is.
std::size_t wire_size(char c)
{
    // Where char is signed, bytes from 0x80 up are negative, hence the cast. An encoded byte takes
    // three characters, so a two-byte "é" counts as 6.
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7e && byte != '%' ? 1 : 3;
}

bool is_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

std::string more_text(std::size_t more)
{
    return fmt::format("... and {} more", more);
}
} // namespace

grpc::Status format_error_list(const std::string& buffer, grpc::StatusCode code)
{
    // Collected errors never go out as OK. An empty buffer with an error code yields the header
    // alone.
    if (!buffer.empty() && code == grpc::StatusCode::OK)
        code = grpc::StatusCode::INVALID_ARGUMENT;
    if (code == grpc::StatusCode::OK)
        return grpc::Status::OK;

    std::string message{error_list_header};
    std::size_t listed = 0;
    std::size_t more = 0;
    for (std::string_view rest = buffer; !rest.empty();)
    {
        const auto end = rest.find('\n');
        if (listed < max_listed_errors)
        {
            if (listed++ > 0)
                message += '\n';
            message += utils::elide_middle(rest.substr(0, end), max_error_line_length);
        }
        else
        {
            ++more;
        }
        if (end == std::string_view::npos)
            break;
        // A final newline leaves nothing behind and adds no entry: "a\nb\n" is two lines. An empty
        // line in between does count.
        rest.remove_prefix(end + 1);
    }
    if (more > 0)
        message += '\n' + more_text(more);
    return grpc::Status{code, std::move(message)};
}

std::string join_listed(const std::vector<std::string>& items)
{
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < max_listed_errors; ++i)
    {
        if (i > 0)
            text += ", ";
        text += utils::elide_middle(items[i], max_error_line_length);
    }
    if (items.size() > max_listed_errors)
        text += ", " + more_text(items.size() - max_listed_errors);
    return text;
}

grpc::Status bounded_status(const grpc::Status& status)
{
    const auto& message = status.error_message();
    std::size_t size = 0;
    for (const auto c : message)
        size += wire_size(c);
    if (size <= max_status_message_size)
        return status;

    constexpr std::string_view mark = "...";
    // Head and tail each get half of what the mark leaves: a limit of 1003 would give 500 apiece.
    // As the whole message exceeds the limit, neither loop can run past its end and the two parts
    // cannot overlap.
    const auto half = (max_status_message_size - mark.size()) / 2;
    std::size_t head = 0;
    for (std::size_t used = 0; used + wire_size(message[head]) <= half; ++head)
        used += wire_size(message[head]);
    // If the first byte dropped is a continuation byte, the cut is inside a UTF-8 character, so
    // the head gives up the start of that character too.
    while (head > 0 && is_continuation(message[head]))
        --head;
    auto tail = message.size();
    for (std::size_t used = 0; used + wire_size(message[tail - 1]) <= half; --tail)
        used += wire_size(message[tail - 1]);
    // Likewise, the tail skips the remaining bytes of a character whose start was cut off. Both
    // corrections shorten the text, so the limit still holds.
    while (tail < message.size() && is_continuation(message[tail]))
        ++tail;

    auto bounded = message.substr(0, head);
    bounded += mark;
    bounded += message.substr(tail);
    return grpc::Status{status.error_code(), std::move(bounded), status.error_details()};
}
} // namespace kestrovia
