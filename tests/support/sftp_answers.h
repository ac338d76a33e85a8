// The SFTP answers in what a server wrote to its channel, for the tests that stand in for libssh
// beneath SftpServer: the bytes of each write are taken in, and each answer that is whole by then
// comes out decoded.
//
//     SftpAnswerStream stream;
//     for (const auto& answer : stream.take(data, length))
//         if (answer.type == SSH_FXP_STATUS) ...
//     EXPECT_EQ(stream.pending(), "") << "half an answer left";
#pragma once

#include <libssh/sftp.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrovia::test
{
struct SftpAnswer
{
    uint8_t type{0};
    // As the request's id came off the wire, the form in which libssh keeps it.
    uint32_t wire_id{0};
    uint32_t status{~0u};
    std::string message;
    // The bytes of DATA, the handle of HANDLE.
    std::string data;
    sftp_attributes_struct attr{};
};

class SftpAnswerStream
{
public:
    // Takes in one write; the answers it completes, in order. Throws std::runtime_error for an
    // answer whose fields do not fill it exactly, or of a type no server writes itself.
    std::vector<SftpAnswer> take(const void* data, std::size_t length)
    {
        bytes.append(static_cast<const char*>(data), length);
        std::vector<SftpAnswer> answers;
        while (bytes.size() >= 4 && bytes.size() >= 4 + u32_at(0))
        {
            const auto size = u32_at(0);
            answers.push_back(decode(bytes.substr(4, size)));
            bytes.erase(0, 4 + size);
        }
        return answers;
    }

    // What makes no whole answer yet.
    const std::string& pending() const { return bytes; }

private:
    class Fields
    {
    public:
        explicit Fields(std::string text) : text{std::move(text)} {}

        uint8_t u8()
        {
            need(1);
            return static_cast<uint8_t>(text[at++]);
        }
        uint32_t raw32()
        {
            need(4);
            uint32_t value = 0;
            std::memcpy(&value, text.data() + at, 4);
            at += 4;
            return value;
        }
        uint32_t u32()
        {
            need(4);
            uint32_t value = 0;
            for (int i = 0; i < 4; ++i)
                value = (value << 8) | static_cast<uint8_t>(text[at++]);
            return value;
        }
        uint64_t u64()
        {
            const uint64_t high = u32();
            return (high << 32) | u32();
        }
        std::string string()
        {
            const auto length = u32();
            need(length);
            auto value = text.substr(at, length);
            at += length;
            return value;
        }
        bool done() const { return at == text.size(); }

    private:
        void need(std::size_t count) const
        {
            if (text.size() - at < count)
                throw std::runtime_error{"an SFTP answer ends inside its fields"};
        }

        std::string text;
        std::size_t at{0};
    };

    static SftpAnswer decode(std::string body)
    {
        Fields fields{std::move(body)};
        SftpAnswer answer;
        answer.type = fields.u8();
        answer.wire_id = fields.raw32();
        switch (answer.type)
        {
        case SSH_FXP_STATUS:
            answer.status = fields.u32();
            answer.message = fields.string();
            if (!fields.string().empty())
                throw std::runtime_error{"an SFTP status with a language tag"};
            break;
        case SSH_FXP_HANDLE:
        case SSH_FXP_DATA:
            answer.data = fields.string();
            break;
        case SSH_FXP_ATTRS:
        {
            auto& attr = answer.attr;
            attr.flags = fields.u32();
            if (attr.flags & SSH_FILEXFER_ATTR_SIZE)
                attr.size = fields.u64();
            if (attr.flags & SSH_FILEXFER_ATTR_UIDGID)
            {
                attr.uid = fields.u32();
                attr.gid = fields.u32();
            }
            if (attr.flags & SSH_FILEXFER_ATTR_PERMISSIONS)
                attr.permissions = fields.u32();
            if (attr.flags & SSH_FILEXFER_ATTR_ACMODTIME)
            {
                attr.atime = fields.u32();
                attr.mtime = fields.u32();
            }
            break;
        }
        default:
            throw std::runtime_error{"an SFTP answer of type " + std::to_string(answer.type)};
        }
        if (!fields.done())
            throw std::runtime_error{"an SFTP answer longer than its fields"};
        return answer;
    }

    uint32_t u32_at(std::size_t offset) const
    {
        uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
        return value;
    }

    std::string bytes;
};
} // namespace kestrovia::test
