/*
 * Routes both download overloads to served(), which looks the address up in the test's table.
 */
#include "mocks/mock_url_downloader.h"

namespace kestrovia::test
{
MockURLDownloader::MockURLDownloader() : URLDownloader{std::chrono::milliseconds{1000}}
{
    // The flag is ignored, so forced and unforced downloads get the same bytes.
    ON_CALL(*this, download(testing::_, testing::_))
        .WillByDefault([this](const QUrl& url, bool) { return served(url); });
    ON_CALL(*this, download(testing::_))
        .WillByDefault([this](const QUrl& url) { return served(url); });
}

MockURLDownloader::~MockURLDownloader() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockURLDownloader)
