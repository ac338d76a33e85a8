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

#include <fstream>
#include <string>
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
} // namespace kestrovia::test
