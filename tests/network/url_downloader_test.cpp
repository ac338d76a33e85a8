/*
 * Runs the downloader against a local HTTPS server and checks the bytes, the exceptions, the log
 * lines and the files left behind. A test puts files on the server, may set JSON overrides that
 * make it stall, break off or answer with an error, and then calls download, download_to or
 * last_modified. download_to writes through a descriptor that its caller has opened and reports to
 * a monitor whose answer can stop it; after a failed or stopped transfer the target must be gone.
 * Downloaders given a directory keep a cache there, which can answer when the network fails.
 */
#include "mocks/mock_file_ops.h"
#include "support/https_server.h"
#include "support/qt_application.h"
#include "support/recording_logger.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/network/url_downloader.h>
#include <kestrovia/version.h>

#include <QDateTime>
#include <QFile>
#include <QNetworkProxy>
#include <QSysInfo>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <vector>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace std::chrono_literals;
using testing::AllOf;
using testing::Contains;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace
{
constexpr auto generous_timeout = 30s;

QByteArray patterned_bytes(int size)
{
    QByteArray bytes(size, '\0');
    // i * 131 alone would repeat after 256 bytes; adding i / 7 shifts the pattern, so that lost or
    // swapped blocks can be noticed. Byte 7 is 917 + 1 = 918, which the mask turns into 150. The
    // sum fits a 32-bit int up to about 16 million bytes; the largest body here is 4 MiB.
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return bytes;
}

QByteArray contents_of(const std::filesystem::path& path)
{
    QFile file{QString::fromStdString(path.string())};
    // A missing or unreadable file gives empty bytes, so holds() cannot tell it from an empty one.
    // Compare with non-empty contents, and test for absence with std::filesystem::exists.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Equal bytes, or a failure that tells the sizes rather than dumping the contents.
testing::AssertionResult holds(const std::filesystem::path& path, const QByteArray& expected)
{
    const auto actual = contents_of(path);
    if (actual == expected)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << path.string() << " holds " << actual.size()
                                       << " bytes, not the expected " << expected.size();
}

QString text(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

// The file a download fills, made as its caller makes it; the descriptor is -1 where it cannot be.
std::unique_ptr<kv::NamedFd> made(const std::filesystem::path& path)
{
    // Passed as *made(target), the object is a temporary that lives until the full expression
    // ends, which covers the whole download. O_TRUNC lets a test make the same target again for
    // its next case.
    return std::make_unique<kv::NamedFd>(
        path, ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

std::string text(const QUrl& url)
{
    return url.toString().toStdString();
}

// A monitor that lets the transfer run on; returning false is what stops one. The arguments are
// the download type and the percentage.
bool keep_going(int, int)
{
    return true;
}

class URLDownloader : public testing::Test
{
protected:
    URLDownloader()
    {
        // The server has made the test authority by now; each new downloader trusts what
        // SSL_CERT_FILE names.
        qputenv("SSL_CERT_FILE", QByteArray::fromStdString(kt::HttpsServer::ca_file().string()));
    }

    // Records each percentage the monitor is given, and answers `answer`.
    static kv::ProgressMonitor recording_monitor(std::vector<int>& seen, bool answer = true)
    {
        // seen is captured by reference and must outlive the monitor. The tests pass 7 to
        // download_to as the type, and the monitor checks that it comes back unchanged.
        return [&seen, answer](int type, int percentage)
        {
            EXPECT_EQ(type, 7);
            seen.push_back(percentage);
            return answer;
        };
    }

    // Members are built in this order before the constructor body runs, so the server exists when
    // ca_file() is asked. They are destroyed after the locals of the test body, so a downloader
    // declared there does not outlive its server or its cache directory.
    kt::HttpsServer server;
    kt::TempDir dir;
    kt::LoggerCapture logs;
};

TEST_F(URLDownloader, fetchesPlainHttpAddressesOverTlsWithItsUserAgent)
{
    server.write_file("streams/v1/index.json", R"({"index": {}})");
    kv::URLDownloader downloader{generous_timeout};

    auto url = server.url("streams/v1/index.json");
    // Changing the scheme keeps host and port, so the request reaches the TLS server just when the
    // downloader itself switches the address to https.
    url.setScheme("http");
    EXPECT_EQ(downloader.download(url), R"({"index": {}})");

    const auto requests = server.requests(1);
    // One request in all: a HEAD sent first, or a retry, would be counted here.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/streams/v1/index.json");
    EXPECT_THAT(requests[0].user_agent, testing::MatchesRegex(fmt::format(
                                            R"(Kestrovia/{} \(.+-.*; {}\))", kv::version_string,
                                            QSysInfo::currentCpuArchitecture().toStdString())));
    // The trace line names the address as the caller gave it.
    EXPECT_THAT(logs->messages(kv::logging::Level::trace),
                Contains(fmt::format("Found {} in cache: false", text(url))));
}

TEST_F(URLDownloader, writesTheBodyToTheFileAndReportsEachPercentageOnce)
{
    const auto body = patterned_bytes(3 * 1024 * 1024 + 17);
    server.write_file("image.img", body);
    kv::URLDownloader downloader{generous_timeout};
    const auto target = dir / "image.img";

    std::vector<int> seen;
    downloader.download_to(server.url("image.img"), *made(target), body.size(), 7,
                           recording_monitor(seen));

    EXPECT_TRUE(holds(target, body));
    // How many reports come before the end depends on timing (the library gives at most one per
    // 100 ms); each is new, and the last is 100.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_LT(seen[i - 1], seen[i]) << "at report " << i;
}

TEST_F(URLDownloader, writesTheFileItWasGivenNeverWhatItsNameNowNames)
{
    const auto body = patterned_bytes(256 * 1024);
    server.write_file("image.img", body);
    kv::URLDownloader downloader{generous_timeout};
    const auto target = dir / "image.img";
    std::ofstream{dir / "victim"} << "keep me";

    // The name is taken over after its file was made: the file moves away, a link stands in.
    const auto file = made(target);
    std::filesystem::rename(target, dir / "made.img");
    std::filesystem::create_symlink(dir / "victim", target);

    // A rename leaves the open descriptor on the same file, so the body must land in made.img.
    // Opening the target by name again would follow the link and overwrite victim.
    downloader.download_to(server.url("image.img"), *file, body.size(), 7, keep_going);
    EXPECT_TRUE(holds(dir / "victim", "keep me"));
    EXPECT_TRUE(holds(dir / "made.img", body));
}

TEST(DownloadPercentage, roundsToTheNearestWholePercentage)
{
    struct Case
    {
        std::int64_t size;
        std::int64_t received;
        std::int64_t total;
        int expected;
    };
    // Where the server gives a total, that decides and not the size: {1000, 5, 2000} is 0.25%,
    // hence 0. Without one the size steps in, as in {1000, 500, -1}, which is 50. A size of -1
    // gives -1 even with a total. The last case, 3 of 6 GiB, does not fit 32 bits, so the
    // arithmetic needs a wider type.
    for (const auto& [size, received, total, expected] :
         {Case{3, 1, 3, 33}, Case{3, 2, 3, 67}, Case{-1, 1, 3, -1}, // no size: nothing to tell
          Case{1000, 500, -1, 50},                                  // no length: the size
          Case{0, 500, -1, -1}, Case{0, 500, 0, -1},                // nothing to divide by
          Case{1000, 1000, 1000, 100}, Case{1000, 5, 2000, 0},
          Case{std::int64_t{6} << 30, std::int64_t{3} << 30, std::int64_t{6} << 30, 50}})
        EXPECT_EQ(kv::download_percentage(size, received, total), expected)
            << size << " " << received << " " << total;
}

TEST_F(URLDownloader, withoutAnExpectedSizeTheMonitorHearsNoPercentage)
{
    server.write_file("image.img", patterned_bytes(500 * 1024));
    server.set_overrides(R"({"/image.img": {"no_length": true}})");
    kv::URLDownloader downloader{generous_timeout};

    std::vector<int> seen;
    downloader.download_to(server.url("image.img"), *made(dir / "b.img"), -1, 7,
                           recording_monitor(seen));
    // Each also accepts an empty list, so the monitor may hear -1 once or nothing at all; the
    // unchanged value must not be repeated.
    EXPECT_THAT(seen, testing::Each(-1));
    EXPECT_LE(seen.size(), 1u);
    EXPECT_TRUE(holds(dir / "b.img", patterned_bytes(500 * 1024)));
}

TEST_F(URLDownloader, aMonitorThatSaysStopRemovesThePartialFile)
{
    const auto body = patterned_bytes(4 * 1024 * 1024);
    server.write_file("image.img", body);
    // The server pauses after 65536 of 4194304 bytes, about 1.6%, which gives the monitor a chance
    // to be asked in mid-body, when there is a partial file to remove.
    server.set_overrides(R"({"/image.img": {"stall_after": 65536, "stall_seconds": 2}})");
    kv::URLDownloader downloader{generous_timeout};
    const auto target = dir / "image.img";

    std::vector<int> seen;
    EXPECT_THROW(downloader.download_to(server.url("image.img"), *made(target), body.size(), 7,
                                        recording_monitor(seen, false)),
                 kv::AbortedDownloadException);
    // One false is final: no further report may follow it.
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(target));

    // Over loopback the first report may come only when the body is complete: a stop then still
    // leaves no file.
    server.set_overrides("{}");
    seen.clear();
    EXPECT_THROW(downloader.download_to(server.url("image.img"), *made(target), body.size(), 7,
                                        recording_monitor(seen, false)),
                 kv::AbortedDownloadException);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(URLDownloader, afterAbortAllEveryDownloadEndsAborted)
{
    server.write_file("doc.json", "{}");
    server.write_file("image.img", patterned_bytes(1024));
    kv::URLDownloader downloader{text(dir.path()), generous_timeout};
    downloader.download(server.url("doc.json")); // cached now

    downloader.abort_all_downloads();
    // The document is in the cache, yet the result is an abort: unlike a network failure, an abort
    // must not lead to an answer from the cache. It also lasts, as both of these calls start after
    // it.
    EXPECT_THROW(downloader.download(server.url("doc.json"), true), kv::AbortedDownloadException);
    EXPECT_THROW(
        downloader.download_to(server.url("image.img"), *made(dir / "x.img"), 1024, 7, keep_going),
        kv::AbortedDownloadException);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.img"));
}

TEST_F(URLDownloader, abortAllStopsATransferInProgress)
{
    server.write_file("image.img", patterned_bytes(1024 * 1024));
    server.set_overrides(R"({"/image.img": {"stall_after": 65536, "stall_seconds": 3}})");
    kv::URLDownloader downloader{generous_timeout};
    const auto target = dir / "image.img";

    // An exception in the task is kept in the future and rethrown by transfer.get() below, which
    // is how this thread gets to see the abort.
    auto transfer = std::async(std::launch::async,
                               [&] {
                                   downloader.download_to(server.url("image.img"), *made(target),
                                                          1024 * 1024, 7, keep_going);
                               });
    // Abort from another thread while the server pauses after the first part of the body.
    const auto deadline = std::chrono::steady_clock::now() + generous_timeout;
    std::error_code ignored;
    // wait_for serves as the 10 ms pause between looks and ends the loop if the transfer finishes
    // early; the deadline bounds the loop in any case. file_size is given an error_code so that it
    // does not throw when the file is missing.
    while (std::filesystem::file_size(target, ignored) == 0 &&
           transfer.wait_for(10ms) == std::future_status::timeout &&
           std::chrono::steady_clock::now() < deadline)
    {
    }
    downloader.abort_all_downloads();

    EXPECT_THROW(transfer.get(), kv::AbortedDownloadException);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(URLDownloader, fallsBackToTheDiskCacheWhenTheServerIsGone)
{
    server.write_file("streams/v1/index.json", R"({"index": {"a": 1}})");
    kv::URLDownloader downloader{text(dir.path()), generous_timeout};
    const auto url = server.url("streams/v1/index.json");
    ASSERT_EQ(downloader.download(url), R"({"index": {"a": 1}})");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "network-cache"));

    server.stop();
    // Even a forced refresh is answered from the cache when the network fails.
    EXPECT_EQ(downloader.download(url, true), R"({"index": {"a": 1}})");
    EXPECT_THAT(logs->messages(kv::logging::Level::warning),
                Contains(AllOf(StartsWith("Failed to get " + text(url) + ": "),
                               EndsWith(" - trying cache."))));
    EXPECT_THAT(logs->messages(kv::logging::Level::trace),
                Contains(fmt::format("Found {} in cache: true", text(url))));
}

TEST_F(URLDownloader, nothingCachedAndNoServerIsADownloadFailureNamingTheHttpsAddress)
{
    kv::URLDownloader downloader{text(dir.path()), generous_timeout};
    const auto https_url = server.url("missing.json");
    server.stop();
    auto url = https_url;
    url.setScheme("http");

    try
    {
        downloader.download(url);
        FAIL() << "no exception";
    }
    catch (const kv::DownloadException& e)
    {
        EXPECT_THAT(e.what(), StartsWith("failed to download from '" + text(https_url) + "': "));
    }
    // With nothing cached the last attempt fails too and is logged as an error, where the fallback
    // in the test above logs a warning. The messages name the https form although the caller gave
    // http.
    EXPECT_THAT(logs->messages(kv::logging::Level::error),
                Contains(StartsWith("Failed to get " + text(https_url) + ": ")));
    EXPECT_THAT(logs->messages(kv::logging::Level::debug), Contains(StartsWith("Qt error ")));
}

// The cache holds nothing of the file: the failure says what the server did, not that the cache
// lacks it, and leaves no file.
TEST_F(URLDownloader, aFailedDownloadNamesTheServersAnswer)
{
    server.write_file("image.img", patterned_bytes(512 * 1024));
    kv::URLDownloader downloader{text(dir.path()), generous_timeout};
    const auto target = dir / "image.img";
    struct Case
    {
        const char* overrides;
        const char* cause;
    };
    for (const auto& c : {Case{R"({"status": 404})", "Not Found"},
                          Case{R"({"status": 500})", "Internal Server Error"},
                          Case{R"({"close_after": 100000})", "closed"}})
    {
        // Puts the case's object under the file's path, which gives {"/image.img": {"status":
        // 404}} for the first. The third case breaks off after 100000 of 524288 bytes, when part
        // of the body may already be in the file.
        server.set_overrides(std::string{R"({"/image.img": )"} + c.overrides + "}");
        try
        {
            downloader.download_to(server.url("image.img"), *made(target), 512 * 1024, 7,
                                   keep_going);
            // ADD_FAILURE lets the loop go on; FAIL would return from the test and skip the
            // remaining cases.
            ADD_FAILURE() << c.overrides << ": no exception";
        }
        catch (const kv::DownloadException& e)
        {
            EXPECT_THAT(e.what(), AllOf(StartsWith("failed to download from '" +
                                                   text(server.url("image.img")) + "': "),
                                        testing::HasSubstr(c.cause)))
                << c.overrides;
        }
        EXPECT_FALSE(std::filesystem::exists(target)) << c.overrides;
    }
}

// An index names the addresses, and the network library would read local files and inline data
// too: only web servers are asked, and nothing of the file named is copied.
TEST_F(URLDownloader, downloadsOnlyFromWebServers)
{
    std::ofstream{dir / "secret"} << "local only";
    kv::URLDownloader downloader{text(dir.path()), generous_timeout};
    const auto target = dir / "image.img";
    for (const auto& address :
         {QUrl::fromLocalFile(text(dir / "secret")), QUrl{"data:,local%20only"}})
    {
        // Matches the exception type as well as the end of its text, and serves all three entry
        // points, which must refuse alike. Both addresses yield the ten characters "local only"
        // and 10 is the size passed, so a wrong size cannot be the reason for the failure.
        const auto refused = testing::ThrowsMessage<kv::DownloadException>(testing::EndsWith(
            "': only addresses of web servers (https, or http fetched over https) are "
            "downloaded"));
        EXPECT_THAT([&] { downloader.download_to(address, *made(target), 10, 7, keep_going); },
                    refused)
            << text(address);
        EXPECT_FALSE(std::filesystem::exists(target));
        EXPECT_THAT([&] { downloader.download(address); }, refused) << text(address);
        EXPECT_THAT([&] { downloader.last_modified(address); }, refused) << text(address);
    }
}

TEST_F(URLDownloader, aServerThatStallsHitsTheIdleTimeout)
{
    server.write_file("image.img", patterned_bytes(512 * 1024));
    server.set_overrides(R"({"/image.img": {"stall_after": 1000}})");
    kv::URLDownloader downloader{500ms};
    const auto target = dir / "image.img";

    const auto start = std::chrono::steady_clock::now();
    // The failure says that it timed out, not that the download was cancelled.
    EXPECT_THAT(
        [&] {
            downloader.download_to(server.url("image.img"), *made(target), 512 * 1024, 7,
                                   keep_going);
        },
        testing::ThrowsMessage<kv::DownloadException>(
            testing::EndsWith("': timed out: nothing came from the server for 500 ms")));
    // A wide margin over the 500 ms: it shows that the call ends by itself, not how precise the
    // timer is.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_THAT(logs->messages(kv::logging::Level::debug),
                Contains("download_timeout is inactive"));
}

TEST_F(URLDownloader, theTimeoutCountsIdleTimeNotTheWholeTransfer)
{
    // The pause is shorter than the timeout, the whole transfer longer.
    server.write_file("doc.json", patterned_bytes(200 * 1024));
    server.set_overrides(R"({"/doc.json": {"stall_after": 100000, "stall_seconds": 1.5}})");
    kv::URLDownloader downloader{5s};
    // The 1.5 s pause stays inside the 5 s limit, so the whole body arrives. EXPECT_TRUE on the
    // comparison keeps a mismatch from printing 200 KiB of bytes.
    EXPECT_TRUE(downloader.download(server.url("doc.json")) == patterned_bytes(200 * 1024));

    server.set_overrides(R"({"/doc.json": {"stall_after": 100000, "stall_seconds": 6}})");
    kv::URLDownloader impatient{1s};
    EXPECT_THROW(impatient.download(server.url("doc.json")), kv::DownloadException);
}

TEST_F(URLDownloader, aRetryFromTheCacheRestartsTheFile)
{
    const auto body = patterned_bytes(256 * 1024);
    server.write_file("image.img", body);
    kv::URLDownloader downloader{text(dir.path()), generous_timeout};
    downloader.download_to(server.url("image.img"), *made(dir / "first.img"), body.size(), 7,
                           keep_going);

    // The server now breaks off after part of the body; the cache holds the whole of it.
    server.set_overrides(R"({"/image.img": {"close_after": 70000}})");
    const auto target = dir / "second.img";
    downloader.download_to(server.url("image.img"), *made(target), body.size(), 7, keep_going);

    // Shows that the server was asked and broke off, so the full body below can only have come
    // from the cache. Were the file not emptied before the second attempt, bytes of the first, up
    // to 70000, would stand ahead of the 262144 good ones.
    EXPECT_EQ(server.requests(2).back().outcome, "closed early");
    EXPECT_TRUE(holds(target, body));
}

TEST_F(URLDownloader, aFileThatCannotBeOpenedIsRefusedBeforeAnyRequest)
{
    kv::URLDownloader downloader{generous_timeout};
    // O_CREAT makes no folders, so the descriptor is -1. download_to has to notice that before it
    // sends anything, which the empty request list confirms.
    const auto target = dir / "no-such-folder" / "image.img";
    try
    {
        downloader.download_to(server.url("image.img"), *made(target), 10, 7, keep_going);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(std::string{e.what()}, "unable to write to file \"" + target.string() + "\"");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(URLDownloader, aFailedWriteAbortsAndRemovesTheFile)
{
    server.write_file("image.img", patterned_bytes(64 * 1024));
    kv::URLDownloader downloader{generous_timeout};
    kt::ReplacedSingleton<kv::FileOps, kt::MockFileOps> file_ops;
    // testing::A selects the overload of write that takes a device and a byte array. The action
    // sets errno besides returning -1, because the return value alone does not carry the cause
    // that the message must name.
    EXPECT_CALL(*file_ops, write(testing::A<QIODevice&>(), testing::A<const QByteArray&>()))
        .WillRepeatedly(
            [](QIODevice&, const QByteArray&)
            {
                errno = ENOSPC;
                return qint64{-1};
            });

    // The failure names its cause, not the abort that it led to.
    const auto target = dir / "image.img";
    // The handler for an abort comes before the one for std::runtime_error, so that an abort is
    // told apart from the expected write failure.
    try
    {
        downloader.download_to(server.url("image.img"), *made(target), 64 * 1024, 7, keep_going);
        FAIL() << "a failed write was taken for a download";
    }
    catch (const kv::AbortedDownloadException& e)
    {
        FAIL() << "a failed write was taken for an abort: " << e.what();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_THAT(e.what(),
                    StartsWith("Cannot write " + target.string() + ": no space left on /"));
    }
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(URLDownloader, lastModifiedReadsTheHeader)
{
    server.write_file("image.img", "x");
    const auto stamp = QDateTime::fromString("2024-03-05T06:07:08Z", Qt::ISODate);
    // The file clock may count from another epoch than QDateTime, so the stamp is carried over as
    // an age: the seconds from the stamp until now, taken off the file clock's own now.
    const auto age =
        std::chrono::seconds{QDateTime::currentSecsSinceEpoch() - stamp.toSecsSinceEpoch()};
    std::filesystem::last_write_time(server.root() / "image.img",
                                     std::filesystem::file_time_type::clock::now() - age);
    kv::URLDownloader downloader{generous_timeout};

    const auto modified = downloader.last_modified(server.url("image.img"));
    // The two clocks are read at slightly different moments and the header holds whole seconds,
    // hence the tolerance of 2.
    EXPECT_LE(std::abs(modified.secsTo(stamp)), 2);
    EXPECT_EQ(server.requests(1).back().method, "HEAD");

    // A null override leaves the header out. That is no failure: the result is an invalid date,
    // while the unreachable server further down makes the call throw.
    server.set_overrides(R"({"/image.img": {"headers": {"Last-Modified": null}}})");
    EXPECT_FALSE(downloader.last_modified(server.url("image.img")).isValid());

    server.stop();
    EXPECT_THROW(downloader.last_modified(server.url("image.img")), kv::DownloadException);
    EXPECT_THAT(logs->messages(kv::logging::Level::error),
                Contains(StartsWith("Cannot retrieve headers for https://127.0.0.1:")));
}

TEST_F(URLDownloader, servesSeveralThreadsAtOnce)
{
    for (int i = 0; i < 6; ++i)
        server.write_file(fmt::format("doc{}.json", i), QByteArray::number(i));
    kv::URLDownloader downloader{text(dir.path()), generous_timeout};

    std::vector<std::future<QByteArray>> downloads;
    // All tasks share one downloader and one cache directory. Document i holds the number i, so a
    // body handed to the wrong thread shows; i is captured by value because the loop goes on while
    // the task runs.
    for (int i = 0; i < 6; ++i)
        downloads.push_back(
            std::async(std::launch::async, [&, i]
                       { return downloader.download(server.url(fmt::format("doc{}.json", i))); }));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(downloads[i].get(), QByteArray::number(i));
}
} // namespace

namespace
{
TEST_F(URLDownloader, placeholderServersUnderInvalidAreNeverLookedUp)
{
    kv::URLDownloader downloader{text(dir.path()), generous_timeout};
    // The invalid top-level domain is reserved and has no hosts. The failure must look like a real
    // lookup error, down to Qt's HostNotFoundError in the debug log.
    const QUrl url{"https://cloud-images.kestrovia.invalid/releases/streams/v1/index.json"};

    try
    {
        downloader.download(url);
        FAIL() << "no exception";
    }
    catch (const kv::DownloadException& e)
    {
        // The last attempt, from the cache, names what it lacks.
        EXPECT_THAT(e.what(), StartsWith("failed to download from '" + text(url) + "': "));
    }
    EXPECT_THAT(
        logs->messages(kv::logging::Level::debug),
        Contains("Qt error HostNotFoundError: Host cloud-images.kestrovia.invalid not found"));
    EXPECT_THROW(downloader.last_modified(url), kv::DownloadException);
    // Host names ignore case, so the capitals must make no difference. The target was made before
    // the call and has to be removed again.
    EXPECT_THROW(downloader.download_to(QUrl{"https://x.INVALID/a.img"}, *made(dir / "a.img"), 1, 7,
                                        keep_going),
                 kv::DownloadException);
    EXPECT_FALSE(std::filesystem::exists(dir / "a.img"));
}
} // namespace

// A password in an address (a private mirror's, or the proxy's) is never repeated in a log line
// or in the failure the user is shown, whichever way the download fails; the failure still names
// the server.
TEST_F(URLDownloader, aFailureNeverRepeatsThePasswordOfTheAddressOrOfTheProxy)
{
    constexpr auto password = "s3cret-Pw";
    server.write_file("image.img", patterned_bytes(1024));
    server.set_overrides(R"({"/image.img": {"status": 404}})");
    auto with_password = server.url("image.img");
    with_password.setUserName("mirror-user");
    with_password.setPassword(password);
    // Nothing listens on port 9 of the loopback address.
    auto gone = with_password;
    gone.setPort(9);

    struct Case
    {
        const char* name;
        QUrl url;
        bool through_proxy;
    };
    // The first case is answered with 404, the second finds no listener, and the third has the
    // password in the proxy alone. They share one cache directory, but none of the downloads
    // succeeds, so no cached copy can hide a failure.
    for (const auto& c : {Case{"the server's answer", with_password, false},
                          Case{"no server and no cache", gone, false},
                          Case{"a proxy that refuses", server.url("image.img"), true}})
    {
        kt::LoggerCapture case_logs;
        if (c.through_proxy)
            QNetworkProxy::setApplicationProxy(
                {QNetworkProxy::HttpProxy, "127.0.0.1", 9, "proxy-user", password});
        kv::URLDownloader downloader{text(dir.path()), generous_timeout};
        std::string failure;
        try
        {
            downloader.download(c.url);
            ADD_FAILURE() << c.name << ": no exception";
        }
        catch (const std::exception& e)
        {
            failure = e.what();
        }
        // The application proxy is global to the process and would leak into the next case or
        // test. This reset is reached after a failure because std::exception is caught above and
        // no fatal assertion stands in between.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);

        // If nothing was thrown, failure is still empty and this check fails as well.
        EXPECT_THAT(failure, HasSubstr("127.0.0.1")) << c.name;
        EXPECT_THAT(failure, Not(HasSubstr(password))) << c.name;
        for (const auto& line : case_logs->snapshot())
            EXPECT_THAT(line.message, Not(HasSubstr(password))) << c.name;
    }
}
