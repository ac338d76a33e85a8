// Copies files, directory trees and byte streams between the host and an instance over one SSH
// connection's SFTP subsystem. Uploads go into the instance, downloads out of it.
//
// upload and download log each failure of what they copy and return false; the stream
// operations throw SFTPError.
#pragma once

#include <kestrovia/ssh/sftp_wrappers.h>
#include <kestrovia/ssh/ssh_session.h>

#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace kestrovia
{
enum class TransferFlags : unsigned
{
    none = 0,
    recursive = 1,  // directories may be copied
    make_parent = 2 // missing parent directories of the target are created
};

constexpr TransferFlags operator|(TransferFlags a, TransferFlags b) noexcept
{
    return static_cast<TransferFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

constexpr bool operator&(TransferFlags a, TransferFlags b) noexcept
{
    return (static_cast<unsigned>(a) & static_cast<unsigned>(b)) != 0;
}

// The name a stream upload gets in a remote directory.
inline constexpr const char* stream_file_name = "stream_output.dat";

class SFTPError;

class SFTPClient
{
public:
    // Connects with the private key given as text and opens the SFTP session. With a host-key
    // file, the server must show the key recorded there (or it is recorded, the first time), as
    // for every other session of the daemon into an instance.
    SFTPClient(const std::string& host, int port, const std::string& username,
               const std::string& priv_key_blob,
               const std::optional<std::filesystem::path>& known_host_key_file = {});
    // Takes over a connected session and opens the SFTP session on it.
    explicit SFTPClient(std::unique_ptr<SSHSession> ssh_session);
    SFTPClient(const SFTPClient&) = delete;
    SFTPClient& operator=(const SFTPClient&) = delete;

    virtual bool is_remote_directory(const std::filesystem::path& path);
    virtual bool upload(const std::filesystem::path& local_source,
                        const std::filesystem::path& remote_target, TransferFlags flags);
    virtual bool download(const std::filesystem::path& remote_source,
                          const std::filesystem::path& local_target, TransferFlags flags);
    virtual void upload_stream(std::istream& input, const std::filesystem::path& remote_target,
                               bool make_parent, mode_t mode = 0664);
    virtual void download_stream(const std::filesystem::path& remote_source, std::ostream& output);
    virtual ~SFTPClient();

protected:
    SFTPClient() = default; // for test doubles

private:
    void send_stream(std::istream& input, const std::filesystem::path& remote, mode_t mode);
    void receive_stream(const std::filesystem::path& remote, std::ostream& output);
    // `known_absent`: the remote file is known not to exist (its folder was just made).
    void upload_file(const std::filesystem::path& local, const std::filesystem::path& remote,
                     bool known_absent = false);
    // `listed`: the remote file's attributes where a directory listing gave them.
    void download_file(const std::filesystem::path& remote, const std::filesystem::path& local,
                       const sftp_attributes_struct* listed = nullptr);
    bool upload_directory(const std::filesystem::path& source, const std::filesystem::path& target);
    bool download_directory(const std::filesystem::path& source,
                            const std::filesystem::path& target);
    // Logs why the copy of `source` failed: with the connection lost, that alone, once.
    void report_failure(const SFTPError& failure, const std::filesystem::path& source) const;
    // Removes the hidden copies of the file at `target` that copies cut short left beside it.
    void remove_leftover_copies(const std::filesystem::path& target);

    std::unique_ptr<SSHSession> ssh_session;
    SFTPSessionUPtr sftp;
    // The data of one request on its way, kept from file to file.
    std::vector<char> buffer;
    // Per remote folder, the permission bits that the server was seen to keep when it created a
    // file with them there.
    std::unordered_map<std::string, mode_t> creation_bits;
};
} // namespace kestrovia
