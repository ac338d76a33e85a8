// A URL downloader whose operations are gmock methods, for image hosts and the vault. serve()
// answers `download` from a table of addresses; any other address fails as an unreachable
// server does.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/network/url_downloader.h>
#include <kestrovia/utils/file_ops.h>

#include <gmock/gmock.h>

#include <map>
#include <mutex>
#include <string>

namespace kestrovia::test
{
class MockURLDownloader : public URLDownloader
{
public:
    MockURLDownloader();
    ~MockURLDownloader() override;

    MOCK_METHOD(void, download_to,
                (const QUrl& url, const NamedFd& file, std::int64_t size, int download_type,
                 const ProgressMonitor& monitor),
                (override));
    MOCK_METHOD(QByteArray, download, (const QUrl& url, bool is_force_update_from_network),
                (override));
    MOCK_METHOD(QByteArray, download, (const QUrl& url), (override));
    MOCK_METHOD(QDateTime, last_modified, (const QUrl& url), (override));
    MOCK_METHOD(void, abort_all_downloads, (), (override));

    // From now on `download` of this address answers these bytes.
    void serve(const std::string& url, const QByteArray& body)
    {
        std::lock_guard lock{mutex};
        table[url] = body;
    }
    void stop_serving(const std::string& url)
    {
        std::lock_guard lock{mutex};
        table.erase(url);
    }

private:
    QByteArray served(const QUrl& url)
    {
        std::lock_guard lock{mutex};
        const auto it = table.find(url.toString().toStdString());
        if (it == table.end())
            throw DownloadException{url.toString().toStdString(), "Connection refused"};
        return it->second;
    }

    std::mutex mutex;
    std::map<std::string, QByteArray> table;
};
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockURLDownloader)
