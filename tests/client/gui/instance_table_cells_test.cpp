// The instance table's cells: byte texts, the usage bar, the CPU history and the state glyphs.
#include "client/gui/gui_application.h"

#include <kestrovia/client/gui/screens/instances/vm_table_cells.h>

#include <gtest/gtest.h>

#include <string>

using namespace kestrovia;
using namespace kestrovia::gui;

namespace
{
// An aggregate CPU line as the guest's kernel writes it: the label, two spaces, eight counters.
std::string cpu_line(long long total, long long idle)
{
    // user carries what is not idle; the other counters are 0.
    return "cpu  " + std::to_string(total - idle) + " 0 0 " + std::to_string(idle) + " 0 0 0 0";
}

std::vector<double> samples_of(const CpuUsageHistory& history)
{
    return {history.usages().begin(), history.usages().end()};
}
} // namespace

TEST(InstanceTableCells, ByteCountsReadInTheLargestUnitTheyReach)
{
    const std::pair<const char*, const char*> cases[] = {{"1610612736", "1.5GiB"},
                                                         {"1073741824", "1.0GiB"},
                                                         {"1024", "1.0KiB"},
                                                         {"512", "512B"},
                                                         {"1023", "1023B"},
                                                         {"1048575", "1024.0KiB"},
                                                         {"1048576", "1.0MiB"},
                                                         {"0", "0B"},
                                                         {"", "-"},
                                                         {"12ab", "-"}};
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(format_memory(bytes), QString{text}) << bytes;
}

TEST(InstanceTableCells, TheUsageBarShowsItsShareAndTurnsOrangeFromFourFifths)
{
    struct Case
    {
        const char* used;
        const char* total;
        double ratio;
        QRgb colour;
        const char* text;
    };
    const Case cases[] = {
        {"1073741824", "4294967296", 0.25, 0xFF0066CC, "1.0GiB / 4.0GiB"},
        {"3500000000", "4294967296", 3500000000.0 / 4294967296.0, 0xFFEC6C04, "3.3GiB / 4.0GiB"},
        {"", "4294967296", 0, 0xFF0066CC, "-"},
        {"", "", 0, 0xFF0066CC, "-"},
        {"0", "0", 0, 0xFF0066CC, "-"}, // 0/0 is no share at all
        {"5", "0", 0, 0xFF0066CC, "-"}, // nor is an infinite one
        {"3221225472", "4294967296", 0.75, 0xFF0066CC, "3.0GiB / 4.0GiB"},
        {"3435973837", "4294967296", 3435973837.0 / 4294967296.0, 0xFFEC6C04, "3.2GiB / 4.0GiB"},
    };
    for (const auto& c : cases)
    {
        MemoryUsage usage{c.used, c.total};
        EXPECT_DOUBLE_EQ(usage.ratio(), c.ratio) << c.used << "/" << c.total;
        EXPECT_EQ(usage_colour(usage.ratio()).rgba(), c.colour) << c.used;
        EXPECT_EQ(usage.text(), QString{c.text}) << c.used;
    }

    MemoryUsage usage{"1", "2"};
    usage.set_values("2147483648", "1073741824");
    EXPECT_DOUBLE_EQ(usage.ratio(), 2.0);
    EXPECT_EQ(usage.text(), "2.0GiB / 1.0GiB");
}

TEST(InstanceTableCells, TheCpuHistoryIsTheBusyShareBetweenTwoEntries)
{
    CpuUsageHistory history;
    EXPECT_EQ(samples_of(history), std::vector<double>(50, 0.0));

    // The first sample is the share since the guest booted: (1000 - 900) / 1000.
    history.add(cpu_line(1000, 900));
    auto expected = std::vector<double>(49, 0.0);
    expected.push_back(10);
    EXPECT_EQ(samples_of(history), expected);

    // 200 more ticks of which 150 idle: a quarter busy.
    history.add(cpu_line(1200, 1050));
    EXPECT_EQ(history.usages().size(), 50u);
    EXPECT_EQ(history.usages().back(), 25);
    EXPECT_EQ(history.usages()[48], 10);

    // 3 busy of 8 is 37.5, which rounds away from zero.
    history.add(cpu_line(1208, 1055));
    EXPECT_EQ(history.usages().back(), 38);
}

TEST(InstanceTableCells, TheCpuHistoryGivesZeroWhenTheCountersDoNotMoveOnOrBack)
{
    CpuUsageHistory history;
    history.add(cpu_line(1000, 900));

    // An instance that stops sends no counters: 0, and the old counters stay the baseline.
    history.add("");
    EXPECT_EQ(history.usages().back(), 0);
    history.add(cpu_line(1100, 950));
    EXPECT_EQ(history.usages().back(), 50);

    // Unchanged counters would divide by zero.
    history.add(cpu_line(1100, 950));
    EXPECT_EQ(history.usages().back(), 0);

    // After a reboot the counters start again from below: 0, and they are the new baseline.
    history.add(cpu_line(100, 90));
    EXPECT_EQ(history.usages().back(), 0);
    history.add(cpu_line(200, 140));
    EXPECT_EQ(history.usages().back(), 50);

    // A line that is not numbers is no line.
    history.add("cpu  a b c d e f g h");
    EXPECT_EQ(history.usages().back(), 0);
    history.add(cpu_line(300, 190));
    EXPECT_EQ(history.usages().back(), 50);
    for (const auto sample : history.usages())
        EXPECT_TRUE(sample >= 0 && sample <= 100) << sample;
}

TEST(InstanceTableCells, OnlyTheFirstEightCountersCount)
{
    CpuUsageHistory history;
    // guest and guest_nice (9th and 10th) are already in user and nice.
    history.add("cpu  10 10 10 50 10 5 5 0 999 999");
    EXPECT_EQ(history.usages().back(), 50);
}

TEST(InstanceTableCells, EachStateHasItsGlyphColourAndWord)
{
    using Glyph = StatusLook::Glyph;
    struct Case
    {
        InstanceStatus::Status status;
        bool launching;
        Glyph glyph;
        int size;
        QRgb colour;
        const char* word;
    };
    const Case cases[] = {
        {InstanceStatus::RUNNING, false, Glyph::filled_circle, 10, 0xFF0C8420, "Running"},
        {InstanceStatus::DELAYED_SHUTDOWN, false, Glyph::filled_circle, 10, 0xFF0C8420,
         "Delayed shutdown"},
        {InstanceStatus::STOPPED, false, Glyph::filled_circle, 10, 0xFF000000, "Stopped"},
        {InstanceStatus::SUSPENDED, false, Glyph::filled_circle, 10, 0xFF666666, "Suspended"},
        {InstanceStatus::UNAVAILABLE, false, Glyph::filled_circle, 10, 0xFF757575, "Unavailable"},
        {InstanceStatus::STARTING, false, Glyph::dots, 15, 0xFF757575, "Starting"},
        {InstanceStatus::RESTARTING, false, Glyph::dots, 15, 0xFF757575, "Restarting"},
        {InstanceStatus::SUSPENDING, false, Glyph::dots, 15, 0xFF757575, "Suspending"},
        {InstanceStatus::DELETED, false, Glyph::cross, 15, 0xFFFF5252, "Deleted"},
        {InstanceStatus::UNKNOWN, false, Glyph::question_mark, 15, 0xFF757575, ""},
        {static_cast<InstanceStatus::Status>(42), false, Glyph::question_mark, 15, 0xFF757575, ""},
        {InstanceStatus::STOPPED, true, Glyph::spinner, 10, 0xFF757575, "Launching"},
        {InstanceStatus::UNKNOWN, true, Glyph::spinner, 10, 0xFF757575, "Launching"},
    };
    for (const auto& c : cases)
    {
        VmStatusIcon icon{c.status, c.launching};
        EXPECT_EQ(icon.look().glyph, c.glyph) << c.status;
        EXPECT_EQ(icon.look().size, c.size) << c.status;
        if (c.glyph != Glyph::spinner)
        {
            EXPECT_EQ(icon.look().colour.rgba(), c.colour) << c.status;
        }
        EXPECT_EQ(icon.word(), QString{c.word}) << c.status;
        const auto* label = icon.findChild<ElidedLabel*>();
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->toolTip(), QString{c.word});
    }
}

TEST(InstanceTableCells, TheStateWordIsNonBreakingAndCutWhenNarrow)
{
    VmStatusIcon icon{InstanceStatus::DELAYED_SHUTDOWN, false};
    const auto* label = icon.findChild<ElidedLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QString{"Delayed\u00A0shutdown"});

    icon.resize(40, 30);
    icon.show();
    EXPECT_TRUE(label->shown_text().endsWith(QChar{0x2026})) << label->shown_text().toStdString();
    EXPECT_EQ(label->toolTip(), "Delayed shutdown");

    // At the width it asks for, a word is whole.
    for (const auto* word : {"Running", "zone1", "Delayed\u00A0shutdown", "n/a"})
    {
        ElidedLabel whole{QString::fromUtf8(word)};
        whole.resize(whole.sizeHint());
        EXPECT_EQ(whole.shown_text(), whole.text()) << word;
    }

    icon.set_status(InstanceStatus::RUNNING, true);
    EXPECT_EQ(icon.look().glyph, StatusLook::Glyph::spinner);
    EXPECT_EQ(label->text(), "Launching");
}
