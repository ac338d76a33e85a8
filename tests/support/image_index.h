// The local image index of the test guest (tests/guest/make-index) in a test HTTPS server's
// folder: streamdex indexes and manifests for the Orlena image host's remotes ("releases/",
// "daily/", "buildd/daily/", "orlena-core/") and a distributions index for the custom host.
//
// Typical use:
//     kestrovia::test::HttpsServer server;
//     kestrovia::test::ImageIndex index{server};
//     settings: local.image.mirror = index.mirror_url();  SSL_CERT_FILE = HttpsServer::ca_file()
//     KESTROVIA_DISTRIBUTIONS_URL = index.distributions_url()
//     launch "default" (or "kestrel", "24.04", "lts", "orlena"), "daily:devel", "core:core",
//     "guest"
#pragma once

#include "support/https_server.h"
#include "support/test_guest.h"

#include <string>

namespace kestrovia::test
{
class ImageIndex
{
public:
    // Aliases of the "release" remote's one image; "lts" also makes "orlena" resolve to it.
    static constexpr const char* release_aliases[] = {"24.04", "kestrel", "lts", "default"};
    static constexpr const char* daily_alias = "devel";  // the "daily" remote's image
    static constexpr const char* custom_alias = "guest"; // the custom host's image

    // Builds the guest when needed and lays the index out in the server's folder. Throws
    // std::runtime_error with the script's output when that fails.
    explicit ImageIndex(const HttpsServer& server);

    // The value of the setting local.image.mirror: the server's base address, ending in "/".
    std::string mirror_url() const { return base_url; }
    // The distributions index of the custom image host.
    std::string distributions_url() const { return base_url + "custom/distributions.json"; }
    // The image id (SHA-256) of the "release" remote's image and of the custom host's.
    const std::string& release_image_id() const noexcept { return guest.qcow2_sha256; }

private:
    std::string base_url;
    TestGuestImage guest;
};
} // namespace kestrovia::test
