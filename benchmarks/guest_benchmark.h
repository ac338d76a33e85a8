// What the benchmarks that boot the test guest share: a daemon on a private store whose images
// come from a local index over HTTPS, purged of its instances at the end, and the median of a
// series of figures.
#pragma once

#include "support/daemon_fixture.h"
#include "support/https_server.h"
#include "support/image_index.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kestrovia::benchmark
{
inline double median(std::vector<double> figures)
{
    std::sort(figures.begin(), figures.end());
    const auto middle = figures.size() / 2;
    return figures.size() % 2 ? figures[middle] : (figures[middle - 1] + figures[middle]) / 2;
}

// A loopback subnet of its own, so that a benchmark's instances meet no other daemon's.
inline std::string loopback_pool()
{
    std::random_device seed;
    std::uniform_int_distribution<int> octet{100, 250};
    return "127." + std::to_string(octet(seed)) + "." + std::to_string(octet(seed)) + ".0/24";
}

// The running daemon; what was launched is purged even when a step fails, then the fixture
// stops the daemon.
class GuestBenchmarkDaemon
{
public:
    explicit GuestBenchmarkDaemon(const std::string& verbosity = "info")
        : daemon{options(index, verbosity)}
    {
        std::ofstream{daemon.storage() / "kestroviad.conf"}
            << "[General]\nlocal.image.mirror=" << index.mirror_url() << "\n";
        daemon.start();
    }
    ~GuestBenchmarkDaemon() { daemon.run_client({"delete", "--all", "--purge"}); }
    GuestBenchmarkDaemon(const GuestBenchmarkDaemon&) = delete;
    GuestBenchmarkDaemon& operator=(const GuestBenchmarkDaemon&) = delete;

    const test::DaemonFixture& fixture() const { return daemon; }

private:
    static test::DaemonFixture::Options options(const test::ImageIndex& index,
                                                const std::string& verbosity)
    {
        test::DaemonFixture::Options options;
        options.start = false;
        options.verbosity = verbosity;
        options.environment = {{"SSL_CERT_FILE", test::HttpsServer::ca_file().string()},
                               {"KESTROVIA_DISTRIBUTIONS_URL", index.distributions_url()},
                               {"KESTROVIA_LOOPBACK_SUBNET", loopback_pool()}};
        return options;
    }

    test::HttpsServer server;
    test::ImageIndex index{server};
    test::DaemonFixture daemon;
};
} // namespace kestrovia::benchmark
