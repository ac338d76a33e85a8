/*
 * Checks when queries wait for a manifest refresh and when they answer at once, using a host whose
 * refresh blocks on a promise. Refreshes and overlapping queries run on their own threads, while
 * the test thread opens the gate and compares the version numbers that the answers carry.
 */
#include <kestrovia/image_host/base_vm_image_host.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

namespace kv = kestrovia;
using namespace std::chrono_literals;

namespace
{
// A host whose refresh downloads until the test lets it finish, and whose every answer tells how
// many refreshes have completed.
class GatedHost : public kv::BaseVMImageHost
{
public:
    GatedHost() : BaseVMImageHost{nullptr} {}

    std::vector<std::string> supported_remotes() override { return {"gated"}; }

    // Each promise serves one refresh: a second set_value or get_future on the same one throws.
    std::promise<void> fetch_started;
    std::promise<void> let_fetch_finish;
    bool fail{false};

private:
    kv::VMImageInfo current() const
    {
        kv::VMImageInfo info;
        info.version = std::to_string(refreshes);
        return info;
    }
    std::optional<kv::VMImageInfo> info_for_impl(const kv::Query&) override { return current(); }
    std::vector<std::pair<std::string, kv::VMImageInfo>>
    all_info_for_impl(const kv::Query&) override
    {
        return {{"gated", current()}};
    }
    kv::VMImageInfo info_for_full_hash_impl(const std::string&) override
    {
        throw std::runtime_error{"no hashes here"};
    }
    std::vector<kv::VMImageInfo> all_images_for_impl(const std::string&, bool) override
    {
        return {current()};
    }
    void for_each_entry_do_impl(const Action& action) override { action("gated", current()); }
    std::function<void()> fetch_manifests(bool) override
    {
        // Throws before either promise is touched, so a failed refresh leaves both usable for the
        // next.
        if (fail)
            throw std::runtime_error{"refresh failed"};
        fetch_started.set_value();
        let_fetch_finish.get_future().wait();
        // The count rises only when the returned function is run, not while the download is held,
        // so a version seen during a download is still the old one.
        return [this] { ++refreshes; };
    }

    int refreshes{0};
};

// Before the host has loaded its manifests a query has nothing to answer from: it waits for the
// refresh that loads them. After that a download takes as long as the network does, and the
// queries meanwhile answer at once from what the host has loaded.
TEST(BaseVMImageHost, onlyTheFirstLoadHoldsQueriesBack)
{
    GatedHost host;
    // Joins the answers of two kinds of query, so "1/1" means that both saw one completed refresh.
    const auto version_seen = [&host]
    {
        std::string walked;
        host.for_each_entry_do([&walked](const std::string&, const kv::VMImageInfo& info)
                               { walked = info.version; });
        return host.info_for({})->version + "/" + walked;
    };

    auto first = std::async(std::launch::async, [&host] { host.update_manifests(false); });
    // The query must start only once the refresh is known to be inside its download.
    host.fetch_started.get_future().wait();
    auto during_first = std::async(std::launch::async, version_seen);
    EXPECT_EQ(during_first.wait_for(300ms), std::future_status::timeout);
    // Runs on the test thread while the gate is still shut, so it has to return without waiting
    // for the load.
    EXPECT_EQ(host.info_for_full_hash_if_loaded("abc"), std::nullopt);
    host.let_fetch_finish.set_value();
    first.get();
    EXPECT_EQ(during_first.get(), "1/1");

    // Fresh promises for the second refresh, put in place while no refresh is running.
    host.fetch_started = {};
    host.let_fetch_finish = {};
    auto second = std::async(std::launch::async, [&host] { host.update_manifests(false); });
    host.fetch_started.get_future().wait();
    auto during_second = std::async(std::launch::async, version_seen);
    ASSERT_EQ(during_second.wait_for(30s), std::future_status::ready)
        << "a query waited for a download";
    // The second download is still held here, so the answers come from the first load.
    EXPECT_EQ(during_second.get(), "1/1");
    host.let_fetch_finish.set_value();
    second.get();
    EXPECT_EQ(version_seen(), "2/2");
}

// A refresh that throws must not block the ones after it.
TEST(BaseVMImageHost, aFailingHookLeavesTheLockFree)
{
    GatedHost host;
    host.fail = true;
    EXPECT_THROW(host.update_manifests(false), std::runtime_error);
    EXPECT_THROW(host.info_for_full_hash("abc"), std::runtime_error);

    host.fail = false;
    // Opened in advance: the promise stays fulfilled, so the coming refresh passes its wait at
    // once.
    host.let_fetch_finish.set_value();
    auto refresh = std::async(std::launch::async, [&host] { host.update_manifests(true); });
    ASSERT_EQ(refresh.wait_for(60s), std::future_status::ready) << "the lock stayed taken";
    refresh.get();
    // The failed refresh never returned its counting function, so this is version 1 and not 2.
    EXPECT_EQ(host.all_images_for("gated", false).at(0).version, "1");
}
} // namespace
