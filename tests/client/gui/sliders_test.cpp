// The resource sliders: the stepped size scale, the byte-size control with its text field and
// unit menu, and the CPU, memory and disk controls bounded by the host's figures. The widgets
// are driven with clicks and keys, offscreen.
#include "client/gui/gui_application.h"

#include <kestrovia/client/gui/screens/sliders/form.h>
#include <kestrovia/client/gui/screens/sliders/mapping_slider.h>
#include <kestrovia/client/gui/screens/sliders/memory_slider.h>
#include <kestrovia/client/gui/screens/sliders/resource_sliders.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

#include <limits>
#include <memory>

using namespace kestrovia::gui;
using kestrovia::DaemonInfoReply;

namespace
{
constexpr std::int64_t MiB = 1048576;
constexpr std::int64_t GiB = 1073741824;

QString plain_bytes(std::int64_t bytes)
{
    return QString::number(bytes) + QStringLiteral("b");
}

// Searches the whole tree below the parent by type and object name. A miss is recorded as a
// failure, yet the null pointer is still returned, because ASSERT_NE cannot stand in a function
// that returns a value.
template <typename W>
W* child(QWidget& parent, const char* name)
{
    auto* found = parent.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

void show(QWidget& widget)
{
    widget.resize(400, widget.sizeHint().height());
    widget.show();
    // ASSERT_TRUE leaves just this helper; the calling test goes on with the failure recorded.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
}

// Presses the slider where the thumb stands for `position` (a click jumps there).
void click_position(ThemedSlider& slider, int position)
{
    // Rounded to the nearest pixel, since a plain cast cuts towards zero and could land nearer to
    // the position below.
    const QPoint at{static_cast<int>(std::lround(slider.x_for_position(position))),
                    slider.height() / 2};
    QTest::mouseClick(&slider, Qt::LeftButton, {}, at);
}

// Replaces the whole text key by key, so the field's filter and the control see each text in
// between: "100" passes through the empty text, "1" and "10". An empty argument just clears the
// field.
void type_into(QLineEdit& field, const QString& text)
{
    field.setFocus();
    field.selectAll();
    QTest::keyClick(&field, Qt::Key_Backspace);
    QTest::keyClicks(&field, text);
}

// Delivers the focus loss straight to the field and returns once it is handled, without relying on
// window activation. The field brings its text in line with the value at that point.
void leave(QLineEdit& field)
{
    QFocusEvent out{QEvent::FocusOut};
    QCoreApplication::sendEvent(&field, &out);
}

// Asks whether the row would show if the control itself were shown. A control without such a row
// counts as not warning.
bool warning_shown(QWidget& control)
{
    auto* row = control.findChild<QWidget*>(QStringLiteral("over-provisioning"));
    return row && row->isVisibleTo(&control);
}

QString warning_text(QWidget& control)
{
    auto* row = control.findChild<QWidget*>(QStringLiteral("over-provisioning"));
    QString text;
    for (auto* label : row->findChildren<QLabel*>())
        text += label->text();
    return text;
}

DaemonInfoReply host(std::uint32_t cpus, std::uint64_t memory, std::uint64_t free)
{
    DaemonInfoReply info;
    info.set_cpus(cpus);
    info.set_memory(memory);
    info.set_available_space(free);
    return info;
}
} // namespace

// One position is an eighth of a doubling, counted from 512 bytes. 5 GiB is 1.25 * 2^23 units of
// 512 bytes, so its position is 8 * 23 + 2 = 186.
TEST(SizeScale, stepsAndTheirPositions)
{
    struct Case
    {
        std::int64_t bytes;
        std::int64_t position;
    };
    const Case cases[] = {{512 * MiB, 160}, {GiB, 168},      {3 * GiB / 2, 172}, {4 * GiB, 184},
                          {5 * GiB, 186},   {16 * GiB, 200}, {64 * GiB, 216},    {1024 * GiB, 248}};
    for (const auto& [bytes, position] : cases)
    {
        EXPECT_EQ(non_linear_mapping(bytes), position) << bytes;
        EXPECT_EQ(non_linear_inverse_mapping(position), bytes) << position;
    }
    // A size between two steps maps to the step below.
    EXPECT_EQ(non_linear_mapping(static_cast<std::int64_t>(1.1 * GiB)), 168);
    // One byte short of 2 GiB still belongs to the octave of 1 GiB, at its last step: 168 + 7 =
    // 175.
    EXPECT_EQ(non_linear_mapping(2 * GiB - 1), 175);
}

TEST(SizeScale, eightEqualStepsPerDoublingAndEveryStepMapsBack)
{
    // 1, 1.125 ... 1.875 GiB, then 2, 2.25 ... 3.75, then 4, 4.5 ... 7.5, then 8, 9 ... 15.
    std::vector<double> expected;
    // Eight values in each of four octaves give 32 entries, index 0 being position 168 and the
    // last one 199. They are short binary fractions, so the doubles are exact and the product with
    // GiB loses nothing.
    for (double octave = 1; octave < 16; octave *= 2)
        for (int step = 0; step < 8; ++step)
            expected.push_back(octave + octave * step / 8);
    for (int position = 168; position < 200; ++position)
        EXPECT_EQ(non_linear_inverse_mapping(position),
                  static_cast<std::int64_t>(expected[position - 168] * GiB))
            << position;

    // From 4 KiB (below it an octave has fewer than eight whole units) up to the largest size
    // a position can stand for.
    for (std::int64_t position = 24; position <= 431; ++position)
        EXPECT_EQ(non_linear_mapping(non_linear_inverse_mapping(position)), position) << position;
    // The last unit below each doubling stays in its octave, also where a logarithm in floating
    // point rounds up to the next one.
    for (int exponent = 4; exponent <= 54; ++exponent)
        EXPECT_EQ(non_linear_mapping(((std::int64_t{1} << exponent) - 1) * 512),
                  8 * (exponent - 1) + 7)
            << exponent;
}

// Sizes under 512 bytes, negative ones included, fall to position 0, and a negative position
// counts as 0, which stands for 512 bytes. The largest 64-bit size has 2^54 - 1 whole units, so it
// lies in octave 53 at step 7: 8 * 53 + 7 = 431.
TEST(SizeScale, sizesBelowOneUnitAndHugeOnesStayInRange)
{
    EXPECT_EQ(non_linear_mapping(0), 0);
    EXPECT_EQ(non_linear_mapping(511), 0);
    EXPECT_EQ(non_linear_mapping(-5), 0);
    EXPECT_EQ(non_linear_inverse_mapping(-3), 512);
    EXPECT_EQ(non_linear_mapping(std::numeric_limits<std::int64_t>::max()), 431);
    // A position far past 431 must not push the result out of 64 bits; a positive size shows that
    // it did not wrap to zero or below.
    EXPECT_GT(non_linear_inverse_mapping(100000), 0);
}

// 1.0001 * 1024 is 1024.1024, which comes down to 1024 whole parts and so to exactly 1 GiB. For
// kibi a part is one byte, hence 1536 for 1.5.
TEST(SizeUnits, numbersResolveToOne1024thOfTheirUnit)
{
    EXPECT_EQ(gibi(1.5), 1610612736);
    EXPECT_EQ(gibi(1.0001), GiB);
    EXPECT_EQ(mebi(512), 512 * MiB);
    EXPECT_EQ(kibi(1.5), 1536);
    EXPECT_DOUBLE_EQ(bytes_to_mebi(GiB), 1024);
    // Far beyond 64 bits: saturated, never wrapped around.
    EXPECT_EQ(gibi(1e30), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(bytes_from_bytes(-1e30), std::numeric_limits<std::int64_t>::min());

    QStringList labels;
    for (const auto& unit : size_units())
        labels << unit.label;
    EXPECT_EQ(labels, (QStringList{"B", "KiB", "MiB", "GiB"}));
}

TEST(SizeUnits, niceStrings)
{
    EXPECT_EQ(to_nice_string(2.0), "2");
    EXPECT_EQ(to_nice_string(1.5), "1.50");
    EXPECT_EQ(to_nice_string(15.5), "15.50");
    EXPECT_EQ(to_nice_string(std::int64_t{1024}), "1024");
}

// The left edge is 10 + 3 and the width 200 - 2 * 3 = 194. Centring a track 2 high in a height of
// 30 puts its top at 20 + (30 - 2) / 2 = 34.
TEST(TrackShape, insetByThreeAndCentred)
{
    const auto rect = CustomTrackShape::track_rect({10, 20}, {200, 30});
    EXPECT_EQ(rect, QRectF(13, 34, 194, 2));
}

class MemorySliderTest : public testing::Test
{
protected:
    // The callback captures the fixture, which outlives the control that a test holds as a local.
    // The control comes back already shown, so clicks can be aimed by its laid-out geometry.
    std::unique_ptr<MemorySlider> make(std::optional<std::int64_t> initial, MemoryLimits limits,
                                       QString label = QStringLiteral("Memory"))
    {
        auto slider = std::make_unique<MemorySlider>(
            form, initial, [this](std::optional<std::int64_t> bytes) { saved.push_back(bytes); },
            label, limits, plain_bytes);
        show(*slider);
        return slider;
    }

    Form form;
    std::vector<std::optional<std::int64_t>> saved;
};

// 15.5 GiB lies between 15 GiB at position 199 and 16 GiB at position 200. The slider ends at 200,
// since ending at 199 would leave the maximum out of reach of the thumb.
TEST_F(MemorySliderTest, lastPositionStandsForTheStepAboveAMaximumBetweenSteps)
{
    auto control = make(GiB, {512 * MiB, 31 * GiB / 2, true, 64 * GiB});
    auto* slider = child<MappingSlider>(*control, "slider");
    EXPECT_EQ(slider->minimum(), 160);
    EXPECT_EQ(slider->maximum(), 200);
    EXPECT_EQ(slider->value(), 168);
    EXPECT_EQ(child<QLabel>(*control, "min")->text(), plain_bytes(512 * MiB));
    EXPECT_EQ(child<QLabel>(*control, "max")->text(), plain_bytes(31 * GiB / 2));

    click_position(*slider, 200);
    // The field takes the step above; the text and the saved size stay within the bounds.
    EXPECT_EQ(control->value(), 16 * GiB);
    EXPECT_EQ(child<QLineEdit>(*control, "text")->text(), "15.50");
    // Three figures differ here: value() is 16 GiB, the text reads 15.50, and the form saves 15.5
    // GiB. The bounded size is the one the save callback gets.
    form.save();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], 31 * GiB / 2);

    click_position(*slider, 172);
    EXPECT_EQ(control->value(), 3 * GiB / 2);
    EXPECT_EQ(child<QLineEdit>(*control, "text")->text(), "1.50");
}

TEST_F(MemorySliderTest, typedTextIsFilteredByUnitAndClamped)
{
    auto control = make(GiB, {512 * MiB, 8 * GiB, true, 64 * GiB});
    auto* text = child<QLineEdit>(*control, "text");
    auto* slider = child<MappingSlider>(*control, "slider");
    EXPECT_EQ(text->text(), "1");

    type_into(*text, "1.5");
    EXPECT_EQ(control->value(), 1610612736);
    EXPECT_EQ(slider->value(), 172);

    QTest::keyClicks(text, "abc");
    EXPECT_EQ(text->text(), "1.5");
    EXPECT_EQ(control->value(), 1610612736);

    // While typing, the value is clamped but the text is left alone, so that the next key still
    // meets what was typed. Leaving the field rewrites "100" to the clamped "8".
    type_into(*text, "100");
    EXPECT_EQ(control->value(), 8 * GiB);
    EXPECT_EQ(text->text(), "100");
    leave(*text);
    EXPECT_EQ(text->text(), "8");

    // Bytes take whole numbers only: the dot is refused as it is typed.
    auto* unit = child<QComboBox>(*control, "unit");
    // Changing the index from code does not emit activated, which QComboBox keeps for a user's
    // choice, so the signal is emitted by hand. Index 0 is bytes.
    unit->setCurrentIndex(0);
    emit unit->activated(0);
    type_into(*text, "3.7");
    EXPECT_EQ(text->text(), "37");
    type_into(*text, "1024");
    EXPECT_EQ(text->text(), "1024");
    EXPECT_EQ(control->value(), 512 * MiB);

    // An emptied field keeps the value.
    type_into(*text, "");
    EXPECT_EQ(control->value(), 512 * MiB);
}

// A new unit converts the text and keeps the size: 1 GiB reads 1024 in MiB, and 2 GiB is 2 * 1024
// * 1024 = 2097152 in KiB.
TEST_F(MemorySliderTest, choosingAUnitRewritesTheText)
{
    auto control = make(GiB, {512 * MiB, 8 * GiB, true, 64 * GiB});
    auto* text = child<QLineEdit>(*control, "text");
    auto* unit = child<QComboBox>(*control, "unit");
    EXPECT_EQ(unit->currentText(), "GiB");

    QTest::keyClick(unit, Qt::Key_Up);
    EXPECT_EQ(unit->currentText(), "MiB");
    EXPECT_EQ(text->text(), "1024");
    type_into(*text, "2048");
    EXPECT_EQ(control->value(), 2 * GiB);
    QTest::keyClick(unit, Qt::Key_Up);
    EXPECT_EQ(text->text(), "2097152");
}

// The comparison is strict: position 186 is 5 GiB and passes the host's 4 GiB, while position 184
// is exactly 4 GiB and does not warn.
TEST_F(MemorySliderTest, warnsWhileTheSizePassesWhatTheHostHas)
{
    auto control = make(2 * GiB, {512 * MiB, 8 * GiB, true, 4 * GiB});
    auto* slider = child<MappingSlider>(*control, "slider");
    EXPECT_FALSE(warning_shown(*control));

    click_position(*slider, 186);
    EXPECT_TRUE(warning_shown(*control));
    EXPECT_EQ(warning_text(*control), "Over-provisioning of memory");

    click_position(*slider, 184);
    EXPECT_FALSE(warning_shown(*control));
}

// The thumb needs some position, so it rests at 1 GiB (168) while the text stays empty and no size
// is saved. Against a host limit of 0, that 1 GiB already warns.
TEST_F(MemorySliderTest, withoutAValueTheSliderShowsTheMinimumAndSavesNothing)
{
    auto control = make(std::nullopt, {GiB, 8 * GiB, true, 0}, QStringLiteral("Disk"));
    EXPECT_EQ(child<QLineEdit>(*control, "text")->text(), "");
    EXPECT_EQ(child<MappingSlider>(*control, "slider")->value(), 168);
    // The minimum stands for the value in the host comparison too.
    EXPECT_EQ(warning_text(*control), "Over-provisioning of disk");
    EXPECT_TRUE(warning_shown(*control));
    form.save();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], std::nullopt);
}

TEST_F(MemorySliderTest, resetReturnsToTheFirstValue)
{
    auto control = make(GiB, {512 * MiB, 8 * GiB, true, 64 * GiB});
    click_position(*child<MappingSlider>(*control, "slider"), 184);
    EXPECT_EQ(control->value(), 4 * GiB);
    form.reset();
    EXPECT_EQ(control->value(), GiB);
    EXPECT_EQ(child<QLineEdit>(*control, "text")->text(), "1");
    EXPECT_EQ(child<MappingSlider>(*control, "slider")->value(), 168);
}

// With 5 GiB free and a minimum of 5 GiB just one size is possible, so slider and field are
// disabled. The unit menu stays usable, as it changes how the size reads and not the size.
TEST(DiskSlider, atItsMinimumItCannotMoveAndSaysWhy)
{
    Form form;
    DiskSlider disk{form, 5 * GiB, {}, 5 * GiB, plain_bytes};
    show(disk);
    disk.set_host_info(host(4, 8 * GiB, 5 * GiB));
    EXPECT_FALSE(disk.slider().findChild<MappingSlider*>()->isEnabled());
    EXPECT_FALSE(disk.slider().findChild<QLineEdit*>()->isEnabled());
    EXPECT_TRUE(disk.slider().findChild<QComboBox*>()->isEnabled());
    EXPECT_EQ(disk.toolTip(), "Disk size cannot be decreased");

    disk.set_host_info(host(4, 8 * GiB, 100 * GiB));
    EXPECT_TRUE(disk.slider().findChild<MappingSlider*>()->isEnabled());
    EXPECT_EQ(disk.toolTip(), "");
    EXPECT_EQ(disk.slider().limits().max, 100 * GiB);
    EXPECT_EQ(disk.slider().limits().host_limit, 100 * GiB);
}

TEST(DiskSlider, whileTheHostIsUnknownTheMinimumStandsForTheFreeSpace)
{
    Form form;
    DiskSlider disk{form, 10 * GiB, {}, 10 * GiB, plain_bytes};
    show(disk);
    EXPECT_EQ(disk.slider().limits(), (MemoryLimits{10 * GiB, 10 * GiB, false, 10 * GiB}));
    // The default minimum is 1 GiB.
    DiskSlider fresh{form, std::nullopt, {}};
    EXPECT_EQ(fresh.slider().limits().min, GiB);
}

// The maximum has to cover the current size as well as the host's memory. With the host unknown it
// is the 2 GiB already set, not the assumed 512 MiB; with 16 GiB known it is 16 GiB, and 2 GiB no
// longer warns.
TEST(RamSlider, boundedByTheHostMemory)
{
    Form form;
    std::optional<std::int64_t> saved;
    RamSlider ram{form, 2 * GiB, [&](auto bytes) { saved = bytes; }, default_ram_minimum,
                  plain_bytes};
    show(ram);
    // Unknown host memory counts as the minimum, so any larger size warns until it is known.
    EXPECT_EQ(ram.slider().limits(), (MemoryLimits{512 * MiB, 2 * GiB, true, 512 * MiB}));
    EXPECT_TRUE(warning_shown(ram));

    ram.set_host_info(host(4, 16 * GiB, 100 * GiB));
    EXPECT_EQ(ram.slider().limits(), (MemoryLimits{512 * MiB, 16 * GiB, true, 16 * GiB}));
    EXPECT_FALSE(warning_shown(ram));
    form.save();
    EXPECT_EQ(saved, 2 * GiB);
}

// Eight cores on a host with four: the range runs to 8, so the existing setting is not cut down,
// yet the warning compares with 4 and goes away at 3.
TEST(CpusSlider, boundedByTheLargerOfTheValueAndTheHostsCpus)
{
    Form form;
    std::vector<std::optional<int>> saved;
    CpusSlider cpus{form, 8, [&](auto count) { saved.push_back(count); }};
    show(cpus);
    cpus.set_host_info(host(4, 0, 0));
    auto* slider = child<ThemedSlider>(cpus, "slider");
    auto* text = child<QLineEdit>(cpus, "text");
    EXPECT_EQ(slider->minimum(), 1);
    EXPECT_EQ(slider->maximum(), 8);
    EXPECT_EQ(child<QLabel>(cpus, "max")->text(), "8");
    EXPECT_TRUE(warning_shown(cpus));
    EXPECT_EQ(warning_text(cpus), "Over-provisioning of cores");

    click_position(*slider, 3);
    EXPECT_EQ(cpus.value(), 3);
    EXPECT_EQ(text->text(), "3");
    EXPECT_FALSE(warning_shown(cpus));

    type_into(*text, "0");
    EXPECT_EQ(cpus.value(), 1);
    // type_into empties the field first, so a refused letter leaves it empty rather than at "0".
    type_into(*text, "x");
    EXPECT_EQ(text->text(), "");
    type_into(*text, "99");
    EXPECT_EQ(cpus.value(), 8);
    leave(*text);
    EXPECT_EQ(text->text(), "8");

    form.save();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], 8);
}

// One CPU is both the assumed host figure and the lowest count, so range and value meet at 1 and
// nothing warns. Losing the host's figures again takes the range back from 16 to 1.
TEST(CpusSlider, assumesOneCpuWhileTheHostIsUnknown)
{
    Form form;
    CpusSlider cpus{form, std::nullopt, {}};
    show(cpus);
    EXPECT_EQ(cpus.maximum(), 1);
    EXPECT_EQ(child<ThemedSlider>(cpus, "slider")->value(), 1);
    EXPECT_FALSE(warning_shown(cpus));
    cpus.set_host_info(host(16, 0, 0));
    EXPECT_EQ(cpus.maximum(), 16);
    cpus.set_host_info(std::nullopt);
    EXPECT_EQ(cpus.maximum(), 1);
}
