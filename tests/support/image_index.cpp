/*
 * Has an outside command fill the server's root with an index made for its present address; that
 * address is copied once, so a server restarted on another port needs a new ImageIndex.
 */
#include "support/image_index.h"

#include <stdexcept>

namespace kestrovia::test
{
ImageIndex::ImageIndex(const HttpsServer& server)
    : base_url{server.base_url()}, guest{test_guest_image()}
{
    const auto made = run_command(KESTROVIA_GUEST_MAKE_INDEX,
                                  {"--output", server.root().string(), "--image-dir",
                                   guest.directory.string(), "--base-url", base_url},
                                  std::chrono::minutes{5});
    if (made.exit_code != 0)
        throw std::runtime_error("make-index failed:\n" + made.output);
}
} // namespace kestrovia::test
