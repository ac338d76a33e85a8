// SFTP version 3 client packets read from a byte stream into the message that libssh's server
// hands to its caller, field by field as that server decodes them, so that a fuzz target can
// feed the SFTP server everything a client could put on the channel.
#pragma once

#include <libssh/sftp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovia::fuzz
{
// One decoded message; owns everything its fields point to.
class SftpMessage
{
public:
    SftpMessage();
    ~SftpMessage();
    SftpMessage(const SftpMessage&) = delete;
    SftpMessage& operator=(const SftpMessage&) = delete;
    SftpMessage(SftpMessage&&) = delete;
    SftpMessage& operator=(SftpMessage&&) = delete;

    sftp_client_message get() { return &msg; }

private:
    friend std::unique_ptr<SftpMessage> next_sftp_message(std::string_view& stream,
                                                          const std::string& root);
    sftp_client_message_struct msg{};
};

// The packet at the front of `stream` ("uint32 length, byte type, uint32 id, fields"), which it
// then leaves out. Nothing when the stream ends within the packet or the packet's fields do not
// decode: libssh's server gives no message then either, and the connection is over. In file
// names and second paths, "$R" stands for `root`, so that inputs can name absolute paths of a
// folder made afresh for each run.
std::unique_ptr<SftpMessage> next_sftp_message(std::string_view& stream, const std::string& root);
} // namespace kestrovia::fuzz
