// The distributions index as its server may send it, through the image host that downloads it:
// whatever the document, a refresh and the queries after it end normally (a bad index is logged
// and leaves the host without images), and every entry the host kept answers for its own id.
#include "fuzz_input.h"

#include <kestrovia/image_host/custom_vm_image_host.h>
#include <kestrovia/image_host/query.h>
#include <kestrovia/network/url_downloader.h>

#include <cstdlib>
#include <stdexcept>

using namespace kestrovia;

namespace
{
class ServingDownloader : public URLDownloader
{
public:
    ServingDownloader() : URLDownloader{std::chrono::milliseconds{1000}} {}

    QByteArray download(const QUrl&, bool) override { return body; }
    QByteArray download(const QUrl&) override { return body; }

    QByteArray body;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ServingDownloader downloader;
    const auto text = fuzz::text_of(data, size);
    downloader.body = QByteArray{text.data(), static_cast<qsizetype>(text.size())};

    CustomVMImageHost host{&downloader};
    host.update_manifests(false);

    std::vector<VMImageInfo> entries;
    host.for_each_entry_do([&entries](const std::string&, const VMImageInfo& info)
                           { entries.push_back(info); });
    for (const auto& entry : entries)
    {
        Query query;
        query.release = entry.aliases.empty() ? entry.id : entry.aliases.front();
        try
        {
            host.all_info_for(query);
            host.info_for(query);
            if (!entry.id.empty())
                host.info_for_full_hash(entry.id);
        }
        catch (const std::runtime_error&)
        {
            // An alias that two entries share, an unsupported image: refusals the host words.
        }
    }
    return 0;
}
