// The GUI's shared state over a fake daemon, for the shell's tests and the screens': a
// ProviderContainer whose daemon client talks mutual TLS to a FakeDaemon, whose timers run on a
// test clock, whose preferences are an INI file in a temporary folder and whose native library
// is the fake one. Build a screen as `Screen screen{fixture.container, nullptr};`.
//
//     class MyScreenTest : public kestrovia::test::ShellFixture {};
//     TEST_F(MyScreenTest, ...) {
//         daemon.on_info = FakeDaemon::replies<InfoReply, InfoRequest>({reply});
//         poll_once();                               // one poll answered, state updated
//         VmTableScreen screen{container, nullptr};
//     }
#pragma once

#include "client/gui/fake_daemon.h"
#include "client/gui/gui_test_support.h"
#include "support/rpc_test_server.h"
#include "support/temp_dir.h"

#include <kestrovia/client/gui/grpc_client.h>
#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/platform/client_bridge.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/update_notice.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <memory>
#include <string>
#include <vector>

namespace kestrovia::test
{
// Desktop notifications that are only recorded.
class RecordingDesktopNotifier final : public gui::DesktopNotifier
{
public:
    void show(Notice notice) override { shown.push_back(std::move(notice)); }
    void close(const QString& id) override { closed.push_back(id); }

    std::vector<Notice> shown;
    std::vector<QString> closed;
};

// The fake client library's controls (see helpers/fake_clientbridge.cpp).
struct FakeBridgeControls
{
    FakeBridgeControls() : handle{::dlopen(KESTROVIA_FAKE_CLIENTBRIDGE, RTLD_NOW)}
    {
        control<void()>("fake_bridge_reset")();
    }
    ~FakeBridgeControls() { ::dlclose(handle); }
    FakeBridgeControls(const FakeBridgeControls&) = delete;
    FakeBridgeControls& operator=(const FakeBridgeControls&) = delete;

    template <typename F>
    F* control(const char* name) const
    {
        return reinterpret_cast<F*>(::dlsym(handle, name));
    }
    // "settings_file", "setting:<key>" (what get_setting answers), "get_code", "set_code", ...
    void set(const std::string& key, const std::string& value) const
    {
        control<void(const char*, const char*)>("fake_bridge_set")(key.c_str(), value.c_str());
    }

    void* handle;
};

class ShellFixture : public testing::Test
{
protected:
    ShellFixture() { bridge_controls.set("settings_file", (folder / "client.conf").string()); }

    // One poll, answered: the requests of the next cycle are sent and the state is updated.
    // The daemon's info and zones handlers must be set.
    void poll_once()
    {
        const auto before = daemon.arrivals("info").size();
        if (!polling)
        {
            polling = true;
            container.start_polling();
        }
        else
            scheduler.advance(std::chrono::milliseconds{2000});
        ASSERT_TRUE(daemon.wait_for("info", before + 1));
        const auto seen = polls_seen;
        ASSERT_TRUE(process_events_until([&] { return polls_seen > seen; }));
    }

    // Instances as the daemon lists them.
    static InfoReply
    info_reply(const std::vector<std::pair<std::string, InstanceStatus::Status>>& instances)
    {
        InfoReply reply;
        for (const auto& [name, status] : instances)
        {
            auto* item = reply.add_details();
            item->set_name(name);
            item->mutable_instance_status()->set_status(status);
        }
        return reply;
    }
    // The daemon answers every info request with `reply` and zones with no zones.
    void serve_instances(InfoReply reply)
    {
        daemon.on_info = FakeDaemon::replies<InfoReply, InfoRequest>({std::move(reply)});
        if (!daemon.on_zones)
            daemon.on_zones = FakeDaemon::replies<ZonesReply, ZonesRequest>({ZonesReply{}});
    }

    std::unique_ptr<gui::GrpcClient> make_client()
    {
        const auto identity = server.client_identity();
        return std::make_unique<gui::GrpcClient>(
            gui::GrpcClient::make_channel(gui::ServerAddress::parse(server.address()),
                                          {QByteArray::fromStdString(identity.certificate_pem),
                                           QByteArray::fromStdString(identity.private_key_pem)},
                                          QByteArray::fromStdString(server.authority().root_pem())),
            [this](const UpdateInfo& info) { container.announce_update(info); });
    }

    gui::ProviderContainer::Dependencies dependencies()
    {
        gui::ProviderContainer::Dependencies deps;
        deps.bridge = &bridge;
        deps.scheduler = &scheduler;
        deps.preferences = preferences;
        deps.make_client = [this](gui::ProviderContainer&) { return make_client(); };
        deps.open_url = [this](const QUrl& url)
        {
            opened_urls.push_back(url.toString());
            return true;
        };
        deps.desktop_notifier = desktop;
        return deps;
    }

    TempDir folder;
    FakeBridgeControls bridge_controls;
    gui::ClientBridge bridge{QStringLiteral(KESTROVIA_FAKE_CLIENTBRIDGE)};
    FakeScheduler scheduler;
    std::shared_ptr<QSettings> preferences = std::make_shared<QSettings>(
        QString::fromStdString((folder / "preferences.ini").string()), QSettings::IniFormat);
    std::shared_ptr<RecordingDesktopNotifier> desktop =
        std::make_shared<RecordingDesktopNotifier>();
    std::vector<QString> opened_urls;
    FakeDaemon daemon;
    RpcTestServer server{daemon};
    gui::ProviderContainer container{dependencies()};
    int polls_seen = 0;
    gui::Watch poll_counter = container.poll_state().watch([this](const auto& state)
                                                           { polls_seen += !state.is_loading(); });
    bool polling = false;
};
} // namespace kestrovia::test
