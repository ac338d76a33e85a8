/*
 * Cuts one length-prefixed packet off the front of a byte stream and decodes its fields into a
 * libssh message struct. The outer reader yields the length; a second one, confined to that
 * packet's payload, is consumed field by field, so the order of reads is the wire order. Strings
 * and attributes are copied to the heap, and the message object releases them when it dies, also
 * when decoding stops halfway.
 */
#include "sftp_packets.h"

#include <libssh/libssh.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace kestrovia::fuzz
{
namespace
{
constexpr auto hardlink_extension = "hardlink@openssh.com";
constexpr auto posix_rename_extension = "posix-rename@openssh.com";

// Big-endian fields of one packet's payload; every read fails once the payload is short.
class Fields
{
public:
    // Holds a view and no copy, so the bytes must outlive the reader.
    explicit Fields(std::string_view bytes) : bytes{bytes} {}

    bool u8(std::uint8_t& value) { return number(value, 1); }
    bool u32(std::uint32_t& value) { return number(value, 4); }
    bool u64(std::uint64_t& value) { return number(value, 8); }

    bool text(std::string& value)
    {
        // By the time the length is compared, its own four bytes are gone from the view, so it is
        // measured against what follows them. A length equal to the remainder is accepted; on
        // failure the caller's value stays as it was.
        std::uint32_t length = 0;
        if (!u32(length) || length > bytes.size())
            return false;
        value.assign(bytes.substr(0, length));
        bytes.remove_prefix(length);
        return true;
    }

private:
    template <typename T>
    bool number(T& value, std::size_t width)
    {
        if (bytes.size() < width)
            return false;
        // Shifts in one byte at a time, highest first: 00 00 01 02 gives 1, then 1 * 256 + 2 =
        // 258. The unsigned char cast keeps bytes from 0x80 up from being sign-extended over the
        // higher bits.
        value = 0;
        for (std::size_t i = 0; i < width; ++i)
            value = static_cast<T>((value << 8) | static_cast<unsigned char>(bytes[i]));
        bytes.remove_prefix(width);
        return true;
    }

    std::string_view bytes;
};

std::string with_root(std::string text, const std::string& root)
{
    // The search resumes behind the inserted root, so a root that itself contains "$R" is not
    // expanded again. With root "/t", "$R/a$R" becomes "/t/a/t".
    for (auto at = text.find("$R"); at != std::string::npos; at = text.find("$R", at + root.size()))
        text.replace(at, 2, root);
    return text;
}

// A C string as libssh makes it of a wire string: the bytes and a terminating zero (a zero
// inside ends it early for whoever reads it as text).
char* c_string(const std::string& text)
{
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

ssh_string wire_string(const std::string& text)
{
    // The length travels with the string, so zero bytes inside survive for readers that use it.
    auto* string = ::ssh_string_new(text.size());
    ::ssh_string_fill(string, text.data(), text.size());
    return string;
}

std::uint8_t file_type(std::uint32_t permissions)
{
    // Only the type bits count: 0100644 is a regular file, while a bare 0644 has no type bits and
    // is unknown.
    switch (permissions & S_IFMT)
    {
    case S_IFREG:
        return SSH_FILEXFER_TYPE_REGULAR;
    case S_IFDIR:
        return SSH_FILEXFER_TYPE_DIRECTORY;
    case S_IFLNK:
        return SSH_FILEXFER_TYPE_SYMLINK;
    case S_IFSOCK:
    case S_IFBLK:
    case S_IFCHR:
    case S_IFIFO:
        return SSH_FILEXFER_TYPE_SPECIAL;
    default:
        return SSH_FILEXFER_TYPE_UNKNOWN;
    }
}

// Version 3 attributes: flags, then the fields the flags announce.
sftp_attributes attributes(Fields& fields)
{
    // Zeroed memory leaves each field that the flags do not announce at 0.
    auto* attr = static_cast<sftp_attributes>(std::calloc(1, sizeof(sftp_attributes_struct)));
    bool ok = fields.u32(attr->flags);
    if (ok && (attr->flags & SSH_FILEXFER_ATTR_SIZE))
        ok = fields.u64(attr->size);
    if (ok && (attr->flags & SSH_FILEXFER_ATTR_UIDGID))
        ok = fields.u32(attr->uid) && fields.u32(attr->gid);
    if (ok && (attr->flags & SSH_FILEXFER_ATTR_PERMISSIONS))
    {
        ok = fields.u32(attr->permissions);
        attr->type = file_type(attr->permissions);
    }
    if (ok && (attr->flags & SSH_FILEXFER_ATTR_ACMODTIME))
        ok = fields.u32(attr->atime) && fields.u32(attr->mtime);
    if (ok && (attr->flags & SSH_FILEXFER_ATTR_EXTENDED))
    {
        ok = fields.u32(attr->extended_count);
        // Extended pairs are read to check them and then dropped; only their count is kept. The
        // loop stops at the first failed read, so a huge count ends with the payload: each pair
        // takes at least eight bytes.
        for (std::uint32_t i = 0; ok && i < attr->extended_count; ++i)
        {
            std::string type, data;
            ok = fields.text(type) && fields.text(data);
        }
    }
    if (ok)
        return attr;
    std::free(attr);
    return nullptr;
}
} // namespace

SftpMessage::SftpMessage() = default;

SftpMessage::~SftpMessage()
{
    // These come from malloc or calloc or are still null, which free accepts. The attributes go as
    // one flat block because the decoder stores no pointers in them.
    std::free(msg.filename);
    std::free(msg.str_data);
    std::free(msg.submessage);
    std::free(msg.attr);
    if (msg.handle)
        ::ssh_string_free(msg.handle);
    if (msg.data)
        ::ssh_string_free(msg.data);
}

std::unique_ptr<SftpMessage> next_sftp_message(std::string_view& stream, const std::string& root)
{
    Fields framing{stream};
    std::uint32_t length = 0;
    // The subtraction cannot wrap, since reading the length has proved that four bytes are there.
    // Reading through a separate view leaves the stream itself untouched when the packet is
    // incomplete.
    if (!framing.u32(length) || length > stream.size() - 4)
        return nullptr;
    // Field lengths are checked against this packet alone, so none can reach into the next one.
    // The stream moves on before the fields are decoded, so a packet that fails to decode is used
    // up too.
    Fields fields{stream.substr(4, length)};
    stream.remove_prefix(4 + length);

    auto message = std::make_unique<SftpMessage>();
    auto& msg = message->msg;
    if (!fields.u8(msg.type) || !fields.u32(msg.id))
        return nullptr;

    std::string filename, data, handle;
    // These run when called, after the locals they capture have been read. Handles are copied
    // without root substitution.
    const auto set_filename = [&] { msg.filename = c_string(with_root(filename, root)); };
    const auto set_data = [&] { msg.data = wire_string(with_root(data, root)); };
    const auto set_handle = [&] { msg.handle = wire_string(handle); };
    const auto set_attr = [&]
    {
        msg.attr = attributes(fields);
        return msg.attr != nullptr;
    };

    bool ok = true;
    switch (msg.type)
    {
    case SSH_FXP_CLOSE:
    case SSH_FXP_READDIR:
    case SSH_FXP_FSTAT:
        ok = fields.text(handle);
        // The setters run even after a failed read; the message then holds an empty or partial
        // value and is discarded below, which frees it.
        set_handle();
        break;
    case SSH_FXP_READ:
        ok = fields.text(handle) && fields.u64(msg.offset) && fields.u32(msg.len);
        set_handle();
        break;
    case SSH_FXP_WRITE:
        ok = fields.text(handle) && fields.u64(msg.offset) && fields.text(data);
        set_handle();
        // File content is passed on byte for byte, so a "$R" in it stays as it is, unlike in a
        // second path.
        msg.data = wire_string(data);
        break;
    case SSH_FXP_REMOVE:
    case SSH_FXP_RMDIR:
    case SSH_FXP_OPENDIR:
    case SSH_FXP_READLINK:
    case SSH_FXP_REALPATH:
    case SSH_FXP_LSTAT:
    case SSH_FXP_STAT:
        ok = fields.text(filename);
        set_filename();
        break;
    case SSH_FXP_RENAME:
    case SSH_FXP_SYMLINK:
        ok = fields.text(filename) && fields.text(data);
        set_filename();
        set_data();
        break;
    case SSH_FXP_MKDIR:
    case SSH_FXP_SETSTAT:
        ok = fields.text(filename);
        set_filename();
        // Attributes follow the name on the wire and are read only if the name was complete.
        ok = ok && set_attr();
        break;
    case SSH_FXP_FSETSTAT:
        ok = fields.text(handle);
        set_handle();
        ok = ok && set_attr();
        break;
    case SSH_FXP_OPEN:
        ok = fields.text(filename) && fields.u32(msg.flags);
        set_filename();
        ok = ok && set_attr();
        break;
    case SSH_FXP_EXTENDED:
    {
        std::string name;
        ok = fields.text(name);
        msg.submessage = c_string(name);
        // Both extensions carry two paths. For other names only the submessage is set, and the
        // rest of the payload is left unread.
        if (ok && (name == hardlink_extension || name == posix_rename_extension))
        {
            ok = fields.text(filename) && fields.text(data);
            set_filename();
            set_data();
        }
        break;
    }
    default:
        // libssh hands on a message of an unknown type with nothing but its type and id.
        break;
    }
    if (!ok)
        return nullptr;
    return message;
}
} // namespace kestrovia::fuzz
