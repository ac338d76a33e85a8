#include "support/capturing_logger.h"
#include "support/https_server.h"
#include "support/qt_application.h"

#include <kestrovia/platform/update/default_update_prompt.h>
#include <kestrovia/platform/update/new_release_monitor.h>
#include <kestrovia/version.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using namespace std::chrono_literals;
using namespace testing;

namespace
{
constexpr auto release_path = "static/files/latest-kestrovia-releases.json";

// Turns the event loop until the condition holds; false after a generous deadline.
bool spin_until(const std::function<bool()>& condition, std::chrono::seconds deadline = 30s)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition())
    {
        if (timer.elapsed() > std::chrono::milliseconds{deadline}.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct ReleaseCheckTest : Test
{
    ReleaseCheckTest()
    {
        qputenv("SSL_CERT_FILE", QByteArray::fromStdString(kt::HttpsServer::ca_file().string()));
    }

    void publish(const std::string& json) const { server.write_file(release_path, json.c_str()); }
    std::string url() const { return server.base_url() + release_path; }

    // A monitor whose first check has finished (its log line is the sign), with what it found.
    std::unique_ptr<kv::NewReleaseMonitor> checked_monitor(const std::string& current_version,
                                                           const std::string& expected_log)
    {
        auto monitor = std::make_unique<kv::NewReleaseMonitor>(current_version, 24h, url());
        EXPECT_TRUE(spin_until([&] { return logger->contains(expected_log); })) << expected_log;
        return monitor;
    }

    kt::HttpsServer server;
    kt::ScopedCapturingLogger logger;
};

TEST_F(ReleaseCheckTest, onlyAStrictlyNewerReleaseIsRemembered)
{
    struct Case
    {
        std::string current, published;
        bool newer;
    };
    const std::vector<Case> cases{{"1.2.0", "1.3.0", true},
                                  {"1.2.0", "1.2.0", false},
                                  {"1.3.0-dev.5+g1234", "1.3.0", true},
                                  {"2.0.0", "1.9.9", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.current + " vs " + c.published);
        publish(R"({"version": ")" + c.published +
                R"(", "release_url": "https://example.invalid/r", "title": "T", "x": 1})");
        const auto monitor = checked_monitor(
            c.current, "Latest Kestrovia release available is version " + c.published);
        // The comparison runs when the queued result reaches the event loop.
        if (c.newer)
            EXPECT_TRUE(spin_until([&] { return monitor->known_new_release().has_value(); }));
        else
            spin_until([] { return false; }, 1s);

        const auto known = monitor->known_new_release();
        ASSERT_EQ(known.has_value(), c.newer);
        if (c.newer)
        {
            EXPECT_EQ(*known,
                      (kv::NewReleaseInfo{c.published, "https://example.invalid/r", "T", ""}));
        }
    }
}

TEST_F(ReleaseCheckTest, failedChecksAreLoggedAndRememberNothing)
{
    struct Case
    {
        const char* what;
        std::string body;
        kv::logging::Level level;
        std::string log;
    };
    const std::vector<Case> cases{
        {"no release_url", R"({"version": "9.0.0"})", kv::logging::Level::error,
         "Failed to parse update info: "},
        {"not JSON", "<html>", kv::logging::Level::error, "Failed to parse update info: "},
        {"a version that is none", R"({"version": "nine", "release_url": "u"})",
         kv::logging::Level::warning, "Version strings 1.0.0 and nine not comparable: "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        publish(c.body);
        const auto monitor = checked_monitor("1.0.0", c.log);
        EXPECT_TRUE(logger->contains(c.level, "update", c.log));
        EXPECT_FALSE(monitor->known_new_release());
    }
}

TEST_F(ReleaseCheckTest, anUnreachablePublisherIsAWarning)
{
    server.stop();
    const auto monitor = checked_monitor("1.0.0", "Failed to fetch update info: ");
    EXPECT_TRUE(
        logger->contains(kv::logging::Level::warning, "update", "Failed to fetch update info: "));
}

TEST_F(ReleaseCheckTest, aMonitorGoesAtOnceEvenWhileItsCheckWaitsForTheServer)
{
    publish(R"({"version": "9.0.0", "release_url": "u"})");
    server.set_overrides(R"({"/static/files/latest-kestrovia-releases.json": {"delay": 50}})");
    auto monitor = std::make_unique<kv::NewReleaseMonitor>("1.0.0", 24h, url());
    server.requests(0);

    const auto start = std::chrono::steady_clock::now();
    monitor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

struct UpdatePromptTest : ReleaseCheckTest
{
    std::chrono::system_clock::time_point now{std::chrono::hours{1000}};

    std::unique_ptr<kv::DefaultUpdatePrompt> prompt_with_release()
    {
        publish(R"({"version": "99.0.0", "release_url": "https://example.invalid/99",
                    "title": "Ninety-nine", "description": "All new"})");
        auto prompt = std::make_unique<kv::DefaultUpdatePrompt>(url(), [this] { return now; });
        EXPECT_TRUE(
            spin_until([&] { return logger->contains("A New Kestrovia release is available"); }));
        // Any later moment: the six hours before the start have passed.
        now += 1s;
        return prompt;
    }

    static bool filled(const kv::UpdateInfo& info) { return !info.version().empty(); }
};

TEST_F(UpdatePromptTest, theNoticeComesAtMostOnceEverySixHoursExceptWhenAskedFor)
{
    const auto prompt = prompt_with_release();

    kv::UpdateInfo first;
    prompt->fill_update_info_if_due(first);
    EXPECT_EQ(first.version(), "99.0.0");
    EXPECT_EQ(first.url(), "https://example.invalid/99");
    EXPECT_EQ(first.title(), "Ninety-nine");
    EXPECT_EQ(first.description(), "All new");

    now += 6h;
    kv::UpdateInfo within;
    prompt->fill_update_info_if_due(within);
    EXPECT_FALSE(filled(within));

    kv::UpdateInfo version_reply;
    prompt->fill_update_info(version_reply);
    EXPECT_TRUE(filled(version_reply));

    // The version reply counts as a showing.
    now += 6h;
    EXPECT_FALSE(prompt->due_for_display());
    now += 1s;
    EXPECT_TRUE(prompt->due_for_display());
}

TEST_F(UpdatePromptTest, withoutAKnownReleaseNothingIsFilled)
{
    publish(R"({"version": "0.0.1", "release_url": "u"})");
    kv::DefaultUpdatePrompt prompt{url(), [this] { return now; }};
    ASSERT_TRUE(spin_until([&] { return logger->contains("Latest Kestrovia release available"); }));
    spin_until([] { return false; }, 1s);
    now += 1s;

    kv::UpdateInfo info;
    prompt.fill_update_info(info);
    prompt.fill_update_info_if_due(info);
    EXPECT_FALSE(filled(info));
    EXPECT_FALSE(prompt.due_for_display());
}

// The readiness waits fill their replies on pool threads: two replies at once never both carry
// the notice.
TEST_F(UpdatePromptTest, repliesFilledAtOnceOnManyThreadsCarryTheNoticeOnce)
{
    const auto prompt = prompt_with_release();
    std::atomic_int shown{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back(
            [&]
            {
                kv::UpdateInfo info;
                prompt->fill_update_info_if_due(info);
                if (filled(info))
                    ++shown;
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(shown, 1);
}
} // namespace
