// Where the Linux compute service keeps the record of one compute system and the files that its
// emulator uses: systems/<key>/ under the compute root (mode 0700), the key being a digest of the
// system's identifier, so that no identifier can name a path and every socket path stays short.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrovia::hyperv::hcs
{
std::string system_key(std::string_view id);

struct SystemFiles
{
    explicit SystemFiles(std::string_view id);

    std::filesystem::path directory;
    std::filesystem::path document() const { return directory / "document.json"; }
    std::filesystem::path runtime() const { return directory / "runtime.json"; }
    std::filesystem::path qmp_socket() const { return directory / "qmp.sock"; }
    std::filesystem::path qemu_pid() const { return directory / "qemu.pid"; }
    std::filesystem::path qemu_log() const { return directory / "qemu.log"; }
    std::filesystem::path serial_log() const { return directory / "serial.log"; }
    std::filesystem::path firmware_vars() const { return directory / "firmware-vars.fd"; }
    std::filesystem::path nbd_socket(std::size_t disk) const;
    std::filesystem::path nbd_pid(std::size_t disk) const;

    // Creates the folder (mode 0700) when missing.
    void create() const;
    // Removes the record; the logs are kept under logs/<key>.* for a look afterwards.
    void remove() const;
};

// Files granted to each compute-system identifier, kept under grants/ of the compute root. A
// grant outlives the compute systems of its identifier, as an access grant on a file does.
class VmGrants
{
public:
    explicit VmGrants(std::string_view id);

    // Throws ServiceFailure 0x80070002 for a path that does not exist.
    void grant(const std::filesystem::path& path) const;
    void revoke(const std::filesystem::path& path) const;
    // Whether the file, or a folder it lies in, was granted, by the path given or its real path.
    bool covers(const std::filesystem::path& path) const;

private:
    std::string id;
    std::filesystem::path file;
};
} // namespace kestrovia::hyperv::hcs
