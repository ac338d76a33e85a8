// A daemon that launches the test guest: it takes its images from a local image index on the test
// HTTPS server, whose authority it trusts, and gives its instances' forwarded SSH ports addresses
// of a loopback pool of its own.
//
//     daemon.emplace(guest_daemon_options(*index));
//     write_guest_daemon_settings(*daemon, *index, {"local.privileged-mounts=true"});
//     daemon->start();
#pragma once

#include "support/daemon_fixture.h"
#include "support/https_server.h"
#include "support/image_index.h"
#include "support/loopback_pool.h"

#include <boost/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace kestrovia::test
{
// `options` with the daemon's environment pointed at `index`. The daemon is not started, so that
// its configuration can be written first.
inline DaemonFixture::Options guest_daemon_options(const ImageIndex& index,
                                                   DaemonFixture::Options options = {})
{
    options.start = false;
    options.environment.insert(options.environment.end(),
                               {
                                   {"SSL_CERT_FILE", HttpsServer::ca_file().string()},
                                   {"KESTROVIA_DISTRIBUTIONS_URL", index.distributions_url()},
                                   {"KESTROVIA_LOOPBACK_SUBNET", random_loopback_pool()},
                               });
    return options;
}

// The daemon's configuration file: the image mirror of `index`, then each "key=value" of
// `settings`.
inline void write_guest_daemon_settings(const DaemonFixture& daemon, const ImageIndex& index,
                                        const std::vector<std::string>& settings = {})
{
    std::ofstream file{daemon.storage() / "kestroviad.conf"};
    file << "[General]\nlocal.image.mirror=" << index.mirror_url() << "\n";
    for (const auto& setting : settings)
        file << setting << "\n";
}

// The folder of an instance's disks and files.
inline std::filesystem::path guest_instance_folder(const DaemonFixture& daemon,
                                                   const std::string& name)
{
    return daemon.storage() / "data/hcs/vault/instances" / name;
}

// What is wrong with the disks of the instance, which nothing may be using: each disk in its
// folder that `qemu-img check` finds at fault, or whose chain of parents names a file that is
// not there, with what qemu-img said. Empty when every disk is sound.
inline std::vector<std::string> instance_disk_faults(const DaemonFixture& daemon,
                                                     const std::string& name)
{
    std::vector<std::string> faults;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator{guest_instance_folder(daemon, name), error})
    {
        const auto extension = entry.path().extension();
        if (extension != ".vhdx" && extension != ".avhdx")
            continue;
        const auto disk = entry.path().filename().string();
        const auto check = run_process({"/usr/bin/qemu-img", "check", entry.path().string()}, {});
        if (check.exit_code != 0)
            faults.push_back(disk + ": " + check.output + check.error);
        const auto chain = run_process({"/usr/bin/qemu-img", "info", "--backing-chain",
                                        "--output=json", entry.path().string()},
                                       {});
        if (chain.exit_code != 0)
        {
            faults.push_back(disk + ": " + chain.error);
            continue;
        }
        const auto images = boost::json::parse(chain.output);
        for (const auto& image : images.as_array())
            if (const auto file = boost::json::value_to<std::string>(image.at("filename"));
                !std::filesystem::exists(file))
                faults.push_back(disk + ": its chain names " + file + ", which is missing");
    }
    if (error)
        faults.push_back(guest_instance_folder(daemon, name).string() + ": " + error.message());
    return faults;
}

// The size that the guest sees of the instance's disk (its one ".vhdx"), as qemu-img reads it;
// 0 when there is no such disk or it does not read.
inline std::uint64_t instance_disk_virtual_size(const DaemonFixture& daemon,
                                                const std::string& name)
{
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator{guest_instance_folder(daemon, name), error})
    {
        if (entry.path().extension() != ".vhdx")
            continue;
        const auto info =
            run_process({"/usr/bin/qemu-img", "info", "--output=json", entry.path().string()}, {});
        if (info.exit_code != 0)
            return 0;
        return boost::json::value_to<std::uint64_t>(
            boost::json::parse(info.output).at("virtual-size"));
    }
    return 0;
}
} // namespace kestrovia::test
