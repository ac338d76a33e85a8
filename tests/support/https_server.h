// The test HTTPS server (tests/support/https_server.py) on 127.0.0.1, serving a folder of its own,
// stopped when the object goes. All servers of a build share one test certificate authority,
// ca_file(), which a client must trust (for the downloader: SSL_CERT_FILE).
//
// Typical use:
//     kestrovia::test::HttpsServer server;
//     server.write_file("streams/v1/index.json", R"({"index": {}})");
//     server.set_overrides(R"({"/big.img": {"close_after": 100}})");
//     downloader.download(server.url("streams/v1/index.json"));
#pragma once

#include "support/temp_dir.h"

#include <QByteArray>
#include <QUrl>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class QProcess;

namespace kestrovia::test
{
class HttpsServer
{
public:
    struct Request
    {
        std::string method;
        std::string path;
        int status{0};
        std::string user_agent;
        long long bytes{0};
        std::string outcome;
    };

    // Starts at once; throws std::runtime_error with the server's output when it does not start.
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Starts again (on a new port) after stop().
    void start();
    void stop();
    bool running() const;

    int port() const noexcept { return listen_port; }
    // "https://127.0.0.1:<port>/" followed by the path (without a leading slash).
    std::string base_url() const;
    QUrl url(const std::string& path) const;

    const std::filesystem::path& root() const noexcept { return root_dir; }
    // Writes a file below the served folder, making its folders.
    void write_file(const std::string& relative_path, const QByteArray& content) const;
    // Replaces the table of per-path answers and faults (JSON text, see https_server.py); the
    // server reads it at every request.
    void set_overrides(const std::string& json_table) const;

    // The requests answered so far, in order. The server logs a request after answering it, so
    // this waits (generously) until at least `at_least` are logged.
    std::vector<Request> requests(std::size_t at_least = 0) const;

    // The test authority's certificate, the same file for every server of this build.
    static std::filesystem::path ca_file();

private:
    std::vector<Request> logged_requests() const;

    TempDir dir;
    std::filesystem::path root_dir;
    std::unique_ptr<QProcess> process;
    int listen_port{0};
};
} // namespace kestrovia::test
