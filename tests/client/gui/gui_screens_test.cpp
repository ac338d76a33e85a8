// The kestrovia_gui program against a daemon with running instances, driven by the probe
// (helpers/gui_probe.cpp) through every screen and a notification of each kind at the window's
// minimum size, 1280x800 and 1920x1080. Each screen must fit: no widget outside its parent, no
// label or button too small for its text, no text cut with an ellipsis where the screen does not
// cut texts, the catalogue's cards in a grid of as many columns as the width holds, each card as
// tall as its row's tallest content. It must look as drawn: switches that are switches, cards that
// stand out from the page, a turning indicator under the veil, a stopped instance's bars as wide as
// a running one's, the select-all box in line with the rows'. It must work from the keyboard: each
// control that Tab reaches shows its focus, and an instance's screen, shown, gives its terminal
// what is typed next. The pictures stay in <build>/gui-screens/ to be looked at.
#include "client/gui/gui_process.h"
#include "client/gui/scenario_daemon.h"
#include "client/gui/terminal_test_support.h"
#include "support/file_text.h"
#include "support/sshd_server.h"
#include "support/sshd_ssh_info.h"
#include "support/temp_dir.h"

#include <kestrovia/version.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

namespace
{
using kestrovia::test::GuiProcess;
using kestrovia::test::ScenarioDaemon;
using testing::HasSubstr;

// The scenario daemon served by a program of its own (helpers/scenario_daemon_main.cpp), so
// that it goes away and comes back as a real daemon does: ended by a signal, started anew as a
// new process on the same socket with the same certificates.
class ScenarioDaemonProcess
{
public:
    ScenarioDaemonProcess(std::filesystem::path storage, std::filesystem::path folder,
                          const kestrovia::SSHInfo& shell)
        : storage{std::move(storage)}, folder{std::move(folder)}
    {
        std::filesystem::create_directories(this->folder);
        kestrovia::test::write_text(this->folder / "ssh-info", shell.SerializeAsString());
    }
    ~ScenarioDaemonProcess()
    {
        if (child <= 0)
            return;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ScenarioDaemonProcess(const ScenarioDaemonProcess&) = delete;
    ScenarioDaemonProcess& operator=(const ScenarioDaemonProcess&) = delete;

    // Returns once the daemon answers, or fails the test when it does not start.
    void start()
    {
        std::filesystem::remove(folder / "serving");
        child = ::fork();
        if (child == 0)
        {
            const auto out =
                ::open((folder / "out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(KESTROVIA_SCENARIO_DAEMON, KESTROVIA_SCENARIO_DAEMON, storage.c_str(),
                    folder.c_str(), (folder / "ssh-info").c_str(), nullptr);
            ::_exit(127);
        }
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds{30};
        while (!std::filesystem::exists(folder / "serving") &&
               ::waitpid(child, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        if (!std::filesystem::exists(folder / "serving"))
            ADD_FAILURE() << "the scenario daemon does not serve: " << output();
    }
    // Ends it as the system ends a daemon, and counts the stops it was asked.
    void stop()
    {
        if (child <= 0)
            return;
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        child = 0;
        stops += std::stoul("0" + kestrovia::test::read_text(folder / "stops"));
    }

    std::vector<std::pair<std::string, std::string>> environment() const
    {
        return {{"KESTROVIA_SERVER_ADDRESS", "unix:" + (folder / "rpc.socket").string()},
                {"KESTROVIA_STORAGE", storage.string()}};
    }
    std::string output() const { return kestrovia::test::read_text(folder / "out.txt"); }

    std::size_t stops = 0;

private:
    std::filesystem::path storage;
    std::filesystem::path folder;
    pid_t child = 0;
};

// The views whose texts are cut with an ellipsis by design when their box is too small, by class
// or object name: the copyable values, the version menu, the instance table's names and titles,
// its cells, the mount paths, the terminal tabs and the notification cards' ten lines.
const std::set<std::string> eliding_views{"CopyableText", "ReleaseMenu", "ElidedLabel",
                                          "VmNameLink",   "vms-title",   "zones-heading",
                                          "clipped",      "Tab",         "notification-text"};

// Whether a widget of `path` ("App#app/QStackedWidget#screens/...") is, or lies inside, one of
// them.
bool elides_by_design(const std::string& path)
{
    std::size_t start = 0;
    while (start <= path.size())
    {
        auto end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const auto part = path.substr(start, end - start);
        const auto mark = part.find('#');
        if (eliding_views.count(part.substr(0, mark)) ||
            (mark != std::string::npos && eliding_views.count(part.substr(mark + 1))))
            return true;
        start = end + 1;
    }
    return false;
}

std::string text_of(const QJsonValue& value)
{
    return value.toString().toStdString();
}

// Every text shown on a capture, joined.
std::string all_texts(const QJsonObject& capture)
{
    std::string texts;
    for (const auto& entry : capture["texts"].toArray())
        texts += text_of(entry.toObject()["text"]) + "\n";
    return texts;
}

// What one run of the program under the probe left.
struct ProbeRun
{
    QJsonObject report;
    std::string log;
    bool ended_cleanly = false;
    std::size_t stops = 0;
    bool veil_gone = false;
    std::chrono::steady_clock::duration veil_time{};
    // What the instances' shell was given, line by line.
    std::string typed;

    std::vector<QJsonObject> captures_of(const std::string& screen) const
    {
        std::vector<QJsonObject> found;
        for (const auto& capture : report["captures"].toArray())
            if (text_of(capture.toObject()["screen"]) == screen)
                found.push_back(capture.toObject());
        return found;
    }
};

ProbeRun run_under_probe(const std::filesystem::path& pictures)
{
    ProbeRun run;
    kestrovia::test::TempDir home;
    // The instances' shells are a real SSH server's, running a shell that writes down each line
    // it is given.
    const auto typed = home.path() / "typed.txt";
    const auto shell = home.path() / "fake-shell";
    kestrovia::test::write_text(shell,
                                "#!/bin/sh\nprintf 'fake-shell$ '\nwhile IFS= read -r line; do\n"
                                "  printf '%s\\n' \"$line\" >> '" +
                                    typed.string() + "'\n  printf 'fake-shell$ '\ndone\n");
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    kestrovia::test::SshdServer::Options options;
    options.extra_config = {"ForceCommand " + shell.string()};
    kestrovia::test::SshdServer sshd{options};
    ScenarioDaemonProcess daemon{home.path() / "storage", home.path() / "daemon",
                                 kestrovia::test::ssh_info_for(sshd)};
    daemon.start();
    // The drivers' test keeps its pictures beside these, in a folder of its own.
    if (std::filesystem::exists(pictures))
        for (const auto& entry : std::filesystem::directory_iterator{pictures})
            if (entry.path().filename() != "drivers")
                std::filesystem::remove_all(entry.path());
    auto environment = daemon.environment();
    environment.emplace_back("LD_PRELOAD", KESTROVIA_GUI_PROBE);
    environment.emplace_back("KESTROVIA_GUI_PROBE", pictures.string());
    GuiProcess gui{home.path(), environment};
    const auto report_file = pictures / "report.json";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes{4};
    const auto appears = [&](const std::filesystem::path& file)
    {
        while (!std::filesystem::exists(file) && gui.running() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
        return std::filesystem::exists(file);
    };
    appears(report_file);

    // The daemon goes away: the window waits for it under its veil, and the veil goes soon after
    // the daemon answers again.
    daemon.stop();
    if (appears(pictures / "veil-shown"))
    {
        daemon.start();
        const auto back = std::chrono::steady_clock::now();
        run.veil_gone = appears(pictures / "veil-gone");
        run.veil_time = std::chrono::steady_clock::now() - back;
    }
    run.report = QJsonDocument::fromJson(
                     QByteArray::fromStdString(kestrovia::test::file_text_of(report_file)))
                     .object();

    // A signal ends the program though instances run, and stops none of them.
    gui.signal(SIGTERM);
    const auto status = gui.wait_exit(std::chrono::seconds{30});
    run.ended_cleanly = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    daemon.stop();
    run.stops = daemon.stops;
    run.log = gui.log() + "\n--- output\n" + gui.output() + "\n--- daemon\n" + daemon.output();
    run.typed = kestrovia::test::read_text(typed);
    return run;
}

void expect_every_screen_at_each_size(const ProbeRun& run, const std::filesystem::path& pictures)
{
    EXPECT_TRUE(run.report["failures"].toArray().isEmpty())
        << QJsonDocument{run.report["failures"].toArray()}.toJson().toStdString() << run.log;
    EXPECT_EQ(run.captures_of("catalogue-first").size(), 1u);
    for (const auto* screen : {"catalogue", "launch-form", "instances", "details-shells", "details",
                               "details-stopped", "settings", "help", "notifications"})
        EXPECT_EQ(run.captures_of(screen).size(), 3u) << screen;
    for (const auto* size : {"750x450", "1280x800", "1920x1080"})
        EXPECT_TRUE(std::filesystem::exists(pictures / size / "catalogue.png")) << size;
}

void expect_every_widget_to_fit(const ProbeRun& run)
{
    for (const auto& value : run.report["captures"].toArray())
    {
        const auto capture = value.toObject();
        SCOPED_TRACE(text_of(capture["screen"]) + " at " + text_of(capture["size"]));
        for (const auto& problem : capture["problems"].toArray())
            ADD_FAILURE() << QJsonDocument{problem.toObject()}.toJson().toStdString();
        // Only the instance table may be wider than its screen: its columns have their least
        // widths, and its header scrolls with the rows.
        for (const auto& bar : capture["sideways"].toArray())
            EXPECT_THAT(text_of(bar), HasSubstr("#table/")) << "scrolls sideways";
        for (const auto& elided : capture["elided"].toArray())
        {
            const auto path = text_of(elided.toObject()["widget"]);
            EXPECT_TRUE(elides_by_design(path))
                << "cut with an ellipsis: " << path << ": " << text_of(elided.toObject()["text"]);
        }
    }
}

void expect_the_card_grid(const ProbeRun& run)
{
    auto captures = run.captures_of("catalogue");
    for (const auto& first : run.captures_of("catalogue-first"))
        captures.push_back(first);
    for (const auto& capture : captures)
    {
        SCOPED_TRACE(text_of(capture["screen"]) + " at " + text_of(capture["size"]));
        const auto grid = capture["cards"].toObject();
        const int width = grid["grid_width"].toInt();
        const auto cards = grid["cards"].toArray();
        ASSERT_EQ(cards.size(), 5) << "Orlena, Orlena Core, Fedora, the unknown system, Debian";
        const int per_row = std::max(1, width / 285);
        const double card_width = (width - (per_row - 1) * 32.0) / per_row;
        std::map<int, std::vector<QJsonObject>> rows;
        std::set<int> columns;
        for (const auto& value : cards)
        {
            const auto card = value.toObject();
            const auto box = card["geometry"].toArray();
            rows[box[1].toInt()].push_back(card);
            columns.insert(box[0].toInt());
            EXPECT_NEAR(box[2].toInt(), card_width, 1.0);
            EXPECT_TRUE(card["logo"].toBool()) << "a card without its logo";
        }
        EXPECT_EQ(columns.size(), static_cast<std::size_t>(std::min(per_row, 5)));
        EXPECT_EQ(rows.size(), static_cast<std::size_t>((5 + per_row - 1) / per_row));
        for (const auto& [top, row] : rows)
        {
            int tallest = 0;
            for (const auto& card : row)
                tallest = std::max(tallest, card["wanted_height"].toInt());
            for (const auto& card : row)
                EXPECT_NEAR(card["geometry"].toArray()[3].toInt(), tallest, 2)
                    << "a card of the row at " << top << " is not as tall as the row's content";
        }
    }
}

void expect_whole_texts(const ProbeRun& run)
{
    for (const auto& capture : run.captures_of("settings"))
    {
        const auto texts = all_texts(capture);
        EXPECT_THAT(texts, HasSubstr(std::string{"\n"} + kestrovia::version_string + "\n"));
        EXPECT_THAT(texts, HasSubstr(std::string{"\n"} + ScenarioDaemon::daemon_version + "\n"));
    }
    for (const auto& capture : run.captures_of("launch-form"))
        EXPECT_THAT(all_texts(capture), HasSubstr("\nLaunch & Configure next\n"));
    for (const auto& capture : run.captures_of("notifications"))
    {
        SCOPED_TRACE("notifications at " + text_of(capture["size"]));
        const auto texts = all_texts(capture);
        EXPECT_THAT(texts, HasSubstr("is up and running\nYou can start using it now"));
        EXPECT_THAT(texts, HasSubstr("Launching slow-one\nDownloading image 42%"));
        EXPECT_THAT(texts, HasSubstr(ScenarioDaemon::start_failure));
        EXPECT_THAT(texts, HasSubstr(ScenarioDaemon::mounts_disabled));
        EXPECT_THAT(texts, HasSubstr("Your current driver is deprecated."));
        EXPECT_THAT(texts, HasSubstr(ScenarioDaemon::unusable_driver));
    }
}

// The daemon that went away shows in the log, each time as one line without a stack.
void expect_one_line_per_poll_error(const std::string& log)
{
    const std::string error = "Error on polling info: ";
    std::size_t seen = 0;
    for (auto at = log.find(error); at != std::string::npos; at = log.find(error, at + 1))
    {
        ++seen;
        const auto end = log.find('\n', at);
        EXPECT_TRUE(end == std::string::npos || log.compare(end + 1, 1, "\t") != 0)
            << log.substr(at, 300);
    }
    EXPECT_GE(seen, 1u);
}

bool is_white(const QJsonArray& colour)
{
    return colour[0].toInt() == 255 && colour[1].toInt() == 255 && colour[2].toInt() == 255;
}

std::vector<std::string> strings_of(const QJsonValue& value)
{
    std::vector<std::string> found;
    for (const auto& entry : value.toArray())
        found.push_back(text_of(entry));
    return found;
}

// Every switch the screens show is a switch, never a check box.
void expect_switches(const ProbeRun& run)
{
    const std::map<std::string, std::vector<std::string>> wanted{
        {"settings",
         {"Open the Kestrovia GUI on startup", "Allow privileged mounts",
          "Ask before closing terminal"}},
        {"instances", {"Show running instances only"}},
        {"launch-form", {"Connect to the bridged network."}}};
    for (const auto& [screen, labels] : wanted)
        for (const auto& capture : run.captures_of(screen))
        {
            SCOPED_TRACE(screen + " at " + text_of(capture["size"]));
            const auto toggles = capture["toggles"].toObject();
            const auto switches = strings_of(toggles["switches"]);
            const auto checkboxes = strings_of(toggles["checkboxes"]);
            for (const auto& label : labels)
            {
                EXPECT_THAT(switches, testing::Contains(HasSubstr(label)));
                EXPECT_THAT(checkboxes, testing::Not(testing::Contains(HasSubstr(label))));
            }
        }
}

// A card stands out from a white page behind it (where a page's own drawing lies behind a card, it
// is that drawing's colour that counts less): its edge is drawn in a grey of its own, and a
// shadow darkens the page around it.
void expect_cards_with_edges(const ProbeRun& run)
{
    const auto darker_by = [](const QJsonArray& shown)
    {
        int least = 255;
        for (int i = 0; i < 3; ++i)
            least = std::min(least, 255 - shown[i].toInt());
        return least;
    };
    for (const auto& capture : run.captures_of("notifications"))
    {
        SCOPED_TRACE("notifications at " + text_of(capture["size"]));
        std::size_t on_white = 0;
        for (const auto& card : capture["card_edges"].toArray())
            for (const auto& value : card.toArray())
            {
                const auto sample = value.toObject();
                if (!is_white(sample["page"].toArray()))
                    continue;
                ++on_white;
                const auto where = text_of(sample["where"]);
                const bool edge = where.find("edge") != std::string::npos;
                EXPECT_GE(darker_by(sample["card"].toArray()), edge ? 32 : 8)
                    << "the card's " << where << " is lost on the white page";
            }
        EXPECT_GE(on_white, 4u) << "cards over a white page";
    }
}

// The veil holds an orange indicator that turns, and no bar.
void expect_a_spinning_veil(const ProbeRun& run)
{
    const auto spinner = run.report["veil_spinner"].toObject();
    ASSERT_TRUE(spinner["found"].toBool()) << "no spinning indicator under the veil";
    EXPECT_NE(spinner["first_angle"].toDouble(), spinner["later_angle"].toDouble())
        << "the indicator does not turn";
    const auto colour = spinner["colour"].toArray();
    ASSERT_EQ(colour.size(), 3);
    EXPECT_GE(colour[0].toInt(), 200);
    EXPECT_GE(colour[1].toInt(), 100);
    EXPECT_LE(colour[1].toInt(), 180);
    EXPECT_LE(colour[2].toInt(), 60);
    EXPECT_EQ(spinner["bars"].toInt(), 0);
}

// From the keyboard alone: each control that Tab reaches on the table and the form shows its
// focus; the terminal of an instance shown gets what is typed next.
void expect_keyboard_use(const ProbeRun& run)
{
    const auto walks = run.report["focus_walks"].toObject();
    for (const auto* screen : {"instances", "launch-form"})
    {
        SCOPED_TRACE(screen);
        const auto walked = walks[screen].toArray();
        EXPECT_GE(walked.size(), 6) << "Tab reaches too few controls";
        for (const auto& value : walked)
            EXPECT_TRUE(value.toObject()["shows_focus"].toBool())
                << "no sign of the focus on " << text_of(value.toObject()["widget"]);
    }
    EXPECT_EQ(text_of(run.report["focus_on_show"]), "TerminalView");
    EXPECT_THAT(run.typed, HasSubstr("typed by the probe\n"));
}

// The header of a stopped instance draws its bars as wide as a running one's; the select-all box
// stands in one line with the rows' boxes; validation texts move nothing below them.
void expect_steady_layouts(const ProbeRun& run)
{
    std::map<std::string, int> running_tracks;
    for (const auto& capture : run.captures_of("details"))
        for (const auto& bar : capture["bars"].toArray())
            running_tracks[text_of(capture["size"])] = bar.toObject()["track"].toInt();
    for (const auto& capture : run.captures_of("details-stopped"))
    {
        SCOPED_TRACE("stopped instance at " + text_of(capture["size"]));
        const auto bars = capture["bars"].toArray();
        EXPECT_EQ(bars.size(), 2) << "memory and disk";
        for (const auto& value : bars)
        {
            const auto bar = value.toObject();
            EXPECT_GE(bar["track"].toInt(), bar["tile"].toInt() - 2);
            EXPECT_EQ(bar["track"].toInt(), running_tracks[text_of(capture["size"])]);
        }
    }
    for (const auto& capture : run.captures_of("instances"))
    {
        SCOPED_TRACE("instances at " + text_of(capture["size"]));
        const auto centres = capture["checkbox_centres"].toObject();
        const auto all = centres["select_all"].toDouble();
        EXPECT_GE(all, 0);
        EXPECT_GE(centres["rows"].toArray().size(), 4);
        for (const auto& row : centres["rows"].toArray())
            EXPECT_NEAR(row.toDouble(), all, 1.0);
    }
    const auto rows = run.report["form_rows"].toArray();
    ASSERT_EQ(rows.size(), 5);
    for (const auto& place : rows)
        EXPECT_EQ(place.toInt(), rows[0].toInt()) << "the resources moved with a name's message";
}

// One run of the program serves every check: it is the slow part.
TEST(GuiScreens, EveryScreenFitsTheWindowAtItsMinimumALaptopsAndADesktopsSize)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the probe cannot be preloaded before the sanitizer's runtime";
#endif
    const std::filesystem::path pictures = std::string{KESTROVIA_BINARY_DIR} + "/gui-screens";
    const auto run = run_under_probe(pictures);
    ASSERT_FALSE(run.report.isEmpty()) << "no report from the probe\n" << run.log;

    expect_every_screen_at_each_size(run, pictures);
    expect_every_widget_to_fit(run);
    expect_the_card_grid(run);
    expect_whole_texts(run);
    expect_switches(run);
    expect_cards_with_edges(run);
    expect_a_spinning_veil(run);
    expect_keyboard_use(run);
    expect_steady_layouts(run);
    EXPECT_FALSE(run.report["veiled_with_unusable_driver"].toBool())
        << "a daemon set to a driver it cannot use still answers";
    EXPECT_EQ(run.captures_of("daemon-unavailable").size(), 1u);
    EXPECT_TRUE(run.veil_gone);
    // Within a poll interval (two seconds) of the daemon's return, and a channel that tries again
    // every second; a second more for a busy machine.
    EXPECT_LE(run.veil_time, std::chrono::seconds{4}) << run.log;
    std::cout << "veil gone " << std::chrono::duration<double>(run.veil_time).count()
              << " s after the daemon came back\n";
    expect_one_line_per_poll_error(run.log);
    EXPECT_THAT(run.log, testing::Not(HasSubstr("QPainter")));
    EXPECT_TRUE(run.ended_cleanly) << run.log;
    EXPECT_EQ(run.stops, 0u);
}
} // namespace
