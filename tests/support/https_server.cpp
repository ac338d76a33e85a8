/*
 * Runs the server script as a child process and exchanges everything with it through files in one
 * temporary folder. Served files and the overrides table go in; the port and the request log come
 * out. start() returns only once the port file exists, so the addresses built from listen_port are
 * of use from then on. The const methods touch files alone, not the process, so content and
 * overrides can change while it runs.
 */
#include "support/https_server.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QString>
#include <QStringList>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace kestrovia::test
{
namespace
{
constexpr auto start_deadline = std::chrono::seconds{60};

QString text(const fs::path& path)
{
    return QString::fromStdString(path.string());
}

void write_atomically(const fs::path& path, const QByteArray& content)
{
    // QSaveFile writes a temporary file and renames it on commit, so the server reads the old
    // content or the new, not half of it. A short write or failed commit leaves the old file in
    // place.
    QSaveFile file{text(path)};
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
        throw std::runtime_error{"cannot write " + path.string()};
}
} // namespace

HttpsServer::HttpsServer() : root_dir{dir / "root"}
{
    // The folder is made first because start() hands its path to the script.
    fs::create_directories(root_dir);
    start();
}

HttpsServer::~HttpsServer()
{
    stop();
}

fs::path HttpsServer::ca_file()
{
    return fs::path{KESTROVIA_TEST_CERT_DIR} / "ca.pem";
}

void HttpsServer::start()
{
    if (running())
        return;
    const auto port_file = dir / "port";
    // A port file left by an earlier run would end the wait below at once, with the old port.
    fs::remove(port_file);

    process = std::make_unique<QProcess>();
    // Error output joins standard output, so that the exception below carries both.
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start(QStringLiteral(KESTROVIA_PYTHON),
                   {QStringLiteral(KESTROVIA_HTTPS_SERVER_SCRIPT), "--root", text(root_dir),
                    "--port-file", text(port_file), "--cert-dir",
                    QStringLiteral(KESTROVIA_TEST_CERT_DIR), "--overrides",
                    text(dir / "overrides.json"), "--log", text(dir / "requests.log")});
    if (!process->waitForStarted())
        throw std::runtime_error{"cannot start the HTTPS server: " +
                                 process->errorString().toStdString()};

    const auto deadline = std::chrono::steady_clock::now() + start_deadline;
    while (!fs::exists(port_file))
    {
        // Waiting for the child's end is also the pause between looks at the port file: a script
        // that exits early ends the wait before the 60 seconds are up.
        if (process->waitForFinished(50) || std::chrono::steady_clock::now() > deadline)
        {
            const auto output = process->readAll().toStdString();
            process->kill();
            process->waitForFinished();
            process.reset();
            throw std::runtime_error{"the HTTPS server did not start:\n" + output};
        }
    }
    std::ifstream{port_file} >> listen_port;
}

void HttpsServer::stop()
{
    if (!process)
        return;
    process->terminate();
    if (!process->waitForFinished(30000))
    {
        process->kill();
        process->waitForFinished();
    }
    process.reset();
}

bool HttpsServer::running() const
{
    // A child that ended by itself counts as not running although `process` is still set; start()
    // then replaces it.
    return process && process->state() == QProcess::Running;
}

std::string HttpsServer::base_url() const
{
    return "https://127.0.0.1:" + std::to_string(listen_port) + "/";
}

QUrl HttpsServer::url(const std::string& path) const
{
    return QUrl{QString::fromStdString(base_url() + path)};
}

void HttpsServer::write_file(const std::string& relative_path, const QByteArray& content) const
{
    const auto path = root_dir / relative_path;
    fs::create_directories(path.parent_path());
    write_atomically(path, content);
}

void HttpsServer::set_overrides(const std::string& json_table) const
{
    write_atomically(dir / "overrides.json", QByteArray::fromStdString(json_table));
}

std::vector<HttpsServer::Request> HttpsServer::requests(std::size_t at_least) const
{
    // When time runs out, the shorter list is returned rather than an exception thrown. With
    // `at_least` 0 the log is read just once.
    const auto deadline = std::chrono::steady_clock::now() + start_deadline;
    auto result = logged_requests();
    while (result.size() < at_least && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        result = logged_requests();
    }
    return result;
}

std::vector<HttpsServer::Request> HttpsServer::logged_requests() const
{
    std::vector<Request> result;
    QFile log{text(dir / "requests.log")};
    if (!log.open(QIODevice::ReadOnly))
        return result;
    for (const auto& line : log.readAll().split('\n'))
    {
        // A line being written has no line feed yet; it is read next time.
        if (line.trimmed().isEmpty() || !line.endsWith('}'))
            continue;
        const auto record = QJsonDocument::fromJson(line).object();
        // An absent field becomes an empty string or 0. The byte count goes through double because
        // toInt() gives 0 for a number beyond int, such as 3000000000.
        result.push_back({record["method"].toString().toStdString(),
                          record["path"].toString().toStdString(), record["status"].toInt(),
                          record["user_agent"].toString().toStdString(),
                          static_cast<long long>(record["bytes"].toDouble()),
                          record["outcome"].toString().toStdString()});
    }
    return result;
}
} // namespace kestrovia::test
