// The catalogue against a fake daemon: the find call, the second's wait, the cards with their
// texts and version menus, quick launch and Configure, the error with its Refresh, and an
// unavailable daemon.
#include "client/gui/fake_daemon.h"
#include "client/gui/gui_application.h"
#include "client/gui/gui_test_support.h"
#include "support/rpc_test_server.h"

#include <kestrovia/client/gui/grpc_client.h>
#include <kestrovia/client/gui/screens/catalogue/catalogue_screen.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrovia;
using namespace kestrovia::gui;
using kestrovia::test::FakeDaemon;
using kestrovia::test::process_events_until;

namespace
{
// Aliases keep the order given, and the tests lean on it: an image with the aliases "nimbus" and
// "lts" is launched below as "nimbus", the first one.
ImageInfo image(const std::string& os, const std::string& release, std::vector<std::string> aliases,
                const std::string& codename = "")
{
    ImageInfo info;
    info.set_os(os);
    info.set_release(release);
    info.set_codename(codename);
    for (const auto& alias : aliases)
        info.add_aliases(alias);
    return info;
}

class CatalogueScreenTest : public testing::Test
{
protected:
    // The fake server is already up when this body runs, since members are built before it. The
    // channel takes the server's address, a client identity issued by it and its own root
    // certificate, so the calls go through a real connection rather than a stub.
    CatalogueScreenTest()
    {
        const auto identity = server.client_identity();
        client = std::make_unique<GrpcClient>(
            GrpcClient::make_channel(ServerAddress::parse(server.address()),
                                     {QByteArray::fromStdString(identity.certificate_pem),
                                      QByteArray::fromStdString(identity.private_key_pem)},
                                     QByteArray::fromStdString(server.authority().root_pem())),
            [](const UpdateInfo&) {});
    }

    // Replaces whatever handler the daemon had, so it must run before the find it should answer:
    // before make_screen for the first load, and before the click on Refresh for a second one.
    void answer_find(std::vector<ImageInfo> images)
    {
        FindReply reply;
        for (auto& i : images)
            *reply.add_images_info() = i;
        daemon.on_find = FakeDaemon::replies<FindReply, FindRequest>({reply});
    }

    // Call after the find handler is set. The images are made first because the screen is handed a
    // plain pointer to them.
    void make_screen()
    {
        images = std::make_unique<CatalogueImages>([this] { return client->find(); }, clock);
        // The fixed petname makes the whole launch request predictable, so a test can compare it
        // as text. Launches are only recorded, never sent to the daemon.
        screen = std::make_unique<CatalogueScreen>(CatalogueScreen::Dependencies{
            images.get(), nullptr, [] { return QStringLiteral("brave-otter"); },
            [this](const LaunchRequest& request) { launched.push_back(request); },
            [this](const ImageInfo& image, std::function<void()> close)
            {
                // Keeps both halves of a Configure click: the image handed over, and the callback
                // with which a test later closes the panel as the form would. The label stands in
                // for the form.
                configured.push_back(image);
                close_panel = std::move(close);
                return new QLabel{QString::fromStdString(image.release())};
            }});
        screen->resize(1000, 700);
        screen->show();
    }

    // Waits for the find answer, then lets the second's wait pass.
    void deliver()
    {
        // The answer travels over a real connection, so this waits in real time; a timer pending
        // on the fake clock is the sign that it has arrived. From there on only clock.advance
        // moves time, which lets 999 ms and then 1 ms pin the wait to exactly 1000 ms.
        ASSERT_TRUE(process_events_until([&] { return clock.pending_timers() > 0; }));
        EXPECT_TRUE(screen->loading());
        clock.advance(std::chrono::milliseconds{999});
        EXPECT_TRUE(screen->loading()) << "the list comes a second after the answer";
        clock.advance(std::chrono::milliseconds{1});
        // A fatal failure here leaves only this helper, and the calling test goes on with its next
        // line.
        ASSERT_FALSE(screen->loading());
        QCoreApplication::processEvents();
    }

    // Finds a card by the title it shows, not by the system's name in the image: "Orlena Server"
    // is the card for images whose os is "orlena". On a miss it records a failure and returns
    // null, so check the result before using it.
    ImageCard* card(const QString& title)
    {
        for (auto* c : screen->cards())
            if (c->title()->text() == title)
                return c;
        ADD_FAILURE() << "no card " << title.toStdString();
        return nullptr;
    }

    kestrovia::test::CapturedGuiLog log;
    // The declaration order matters, as members are destroyed in reverse: the server goes before
    // the daemon it serves, the screen before the images it points to, and the images before the
    // clock and the client they use.
    FakeDaemon daemon;
    kestrovia::test::RpcTestServer server{daemon};
    std::unique_ptr<GrpcClient> client;
    kestrovia::test::FakeScheduler clock;
    std::unique_ptr<CatalogueImages> images;
    std::unique_ptr<CatalogueScreen> screen;
    std::vector<LaunchRequest> launched;
    std::vector<ImageInfo> configured;
    std::function<void()> close_panel;
};
} // namespace

// Five images make four cards. The two numbered orlena releases share one, while core24 gets its
// own although its os is "orlena" too.
TEST_F(CatalogueScreenTest, ShowsOneCardPerGroupWithItsTextsAndVersions)
{
    auto remote = image("orlena", "24.04", {"nimbus", "lts"}, "Nimbus Newt");
    // Only this image carries a remote name, so the two launches at the end can show that the name
    // follows the image and does not linger for the next card.
    remote.set_remote_name("release");
    answer_find({image("orlena", "22.04", {"juniper"}, "Juniper Jay"), remote,
                 image("orlena", "core24", {"core24"}, "core24"),
                 image("debian", "12", {"birch"}, "birch"),
                 image("sampleos", "2024", {"sampleos"}, "sampleos")});
    make_screen();
    deliver();
    ASSERT_EQ(daemon.arrivals("find").size(), 1u);
    EXPECT_EQ(daemon.arrivals("find")[0].request, "");

    ASSERT_EQ(screen->cards().size(), 4u);
    auto* orlena = card("Orlena Server");
    ASSERT_TRUE(orlena);
    EXPECT_EQ(orlena->description()->text(),
              "Orlena operating system designed as a backbone for the internet");
    EXPECT_EQ(orlena->logo()->accessibleName(), "orlena logo");
    EXPECT_TRUE(orlena->versions()->isEnabled());
    // The closed menu shows the bare release, while its items add the codename. 24.04 comes first
    // although the daemon listed it second.
    EXPECT_EQ(orlena->versions()->shown_text(), "24.04");
    EXPECT_EQ(orlena->versions()->itemText(0), "24.04 (Nimbus Newt)");
    EXPECT_EQ(orlena->versions()->itemText(1), "22.04 (Juniper Jay)");

    auto* core = card("Orlena Core");
    ASSERT_TRUE(core);
    EXPECT_FALSE(core->versions()->isEnabled()) << "one version: nothing to choose";
    EXPECT_EQ(core->versions()->shown_text(), "core24");

    // A system the catalogue does not know has its own plain mark, not another system's.
    auto* other = card("sampleos");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->logo()->property("asset").toString(), "assets/image.svg");
    EXPECT_EQ(other->description()->text(), "");
    EXPECT_EQ(other->versions()->shown_text(), "2024");
    for (auto* each : screen->cards())
        EXPECT_FALSE(each->logo()->pixmap().isNull()) << each->title()->text().toStdString();

    // The LTS image leads the Orlena card: Launch sends it with its remote.
    QTest::mouseClick(orlena->launch_button(), Qt::LeftButton);
    ASSERT_EQ(launched.size(), 1u);
    // The sizes are the quick launch defaults in bytes: 1073741824 is 1024 * 1024 * 1024, or 1
    // GiB, and 5368709120 is five times that. The image is named by its first alias.
    EXPECT_EQ(launched[0].ShortDebugString(),
              R"(instance_name: "brave-otter" image: "nimbus" num_cores: 1 )"
              R"(mem_size: "1073741824B" disk_space: "5368709120B" remote_name: "release")");
    QTest::mouseClick(card("Debian")->launch_button(), Qt::LeftButton);
    ASSERT_EQ(launched.size(), 2u);
    EXPECT_EQ(launched[1].remote_name(), "");
}

TEST_F(CatalogueScreenTest, AChosenVersionStaysSelectedAndConfigureOpensTheFormWithIt)
{
    answer_find(
        {image("orlena", "22.04", {"juniper"}), image("orlena", "24.04", {"nimbus", "lts"})});
    make_screen();
    deliver();
    auto* orlena = card("Orlena Server");
    ASSERT_TRUE(orlena);
    // As the menu does when the user picks its second item.
    orlena->versions()->setCurrentIndex(1);
    // setCurrentIndex does not emit activated, which Qt keeps for choices made by the user, so the
    // signal is raised by hand.
    orlena->versions()->activated(1);
    QTest::mouseClick(orlena->configure_button(), Qt::LeftButton);
    ASSERT_EQ(configured.size(), 1u);
    EXPECT_EQ(configured[0].release(), "22.04");
    ASSERT_TRUE(screen->side_panel());
    EXPECT_TRUE(screen->side_panel()->isVisible());
    close_panel();
    EXPECT_FALSE(screen->side_panel());

    // A narrower screen lays the same cards out again at its width; the selection stays.
    screen->resize(300, 700);
    QCoreApplication::processEvents();
    // Compares pointers: the resize must move the existing card rather than build a new one, which
    // would lose the chosen version.
    ASSERT_EQ(card("Orlena Server"), orlena);
    EXPECT_EQ(orlena->versions()->shown_text(), "22.04");
    const auto grid_width = orlena->parentWidget()->width();
    // The expected width comes from the same grid calculation, fed with the parent's actual width;
    // the tolerance of 1 absorbs rounding to whole pixels.
    EXPECT_NEAR(orlena->width(), catalogue_grid(grid_width).card_width, 1.0);
    EXPECT_EQ(orlena->x(), 0);
}

TEST_F(CatalogueScreenTest, AFailedFindShowsTheMessageAndRefreshAsksAgain)
{
    daemon.on_find = FakeDaemon::replies<FindReply, FindRequest>(
        {}, grpc::Status{grpc::StatusCode::UNAVAILABLE, "the image servers are down"});
    make_screen();
    // The fake clock is never advanced here, so this also shows that an error appears at once,
    // without the second's wait that a list gets.
    ASSERT_TRUE(process_events_until([&] { return !screen->loading(); }));
    EXPECT_EQ(screen->error_label()->text(),
              "Failed to retrieve images: the image servers are down");
    EXPECT_TRUE(screen->refresh_button()->isVisible());

    answer_find({image("debian", "12", {"birch"})});
    QTest::mouseClick(screen->refresh_button(), Qt::LeftButton);
    EXPECT_TRUE(screen->loading()) << "a new load shows the spinner, not the old error";
    deliver();
    // One find that failed and one from Refresh.
    EXPECT_EQ(daemon.arrivals("find").size(), 2u);
    ASSERT_EQ(screen->cards().size(), 1u);
}

TEST_F(CatalogueScreenTest, AnUnavailableDaemonGivesAnEmptyGridAndItsReturnFetchesAgain)
{
    answer_find({image("debian", "12", {"birch"})});
    make_screen();
    // Comes straight after make_screen, while the first load is still waiting. Losing the daemon
    // must end that load without an error message.
    images->set_daemon_available(false);
    EXPECT_FALSE(screen->loading());
    EXPECT_TRUE(screen->cards().empty());
    EXPECT_FALSE(screen->error_label()->isVisible());

    images->set_daemon_available(true);
    // The returning daemon starts a full load, with its own find answer and its own second of
    // waiting.
    deliver();
    EXPECT_EQ(screen->cards().size(), 1u);
}
