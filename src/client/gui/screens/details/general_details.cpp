/*
 * Fills the general section of an instance's detail view with six read-only tiles. The constructor
 * builds the widgets empty, takes the info and launching sources for the named instance from the
 * container, and subscribes to both; a change in either leads to the same refresh, which rewrites
 * the tiles from the current values. The tiles sit in a wrapping layout whose single arrange pass
 * serves both for measuring and for placing.
 */
#include <kestrovia/client/gui/screens/details/general_details.h>

#include <QDateTime>
#include <QTimeZone>

namespace kestrovia::gui
{
QString formatted_creation_time(const InstanceDetails& details, bool launching)
{
    const auto& stamp = details.creation_timestamp();
    // A zero timestamp means "not known yet" only while launching; at other times it is formatted
    // like any other and reads 1970-01-01 00:00:00.
    if (launching && stamp.seconds() == 0 && stamp.nanos() == 0)
        return QStringLiteral("-");
    // 5 seconds and 250000000 nanos give 5250 milliseconds. The division drops what is below a
    // millisecond, which the format would not show anyway.
    const auto milliseconds = stamp.seconds() * 1000 + stamp.nanos() / 1000000;
    return QDateTime::fromMSecsSinceEpoch(milliseconds, QTimeZone::utc())
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}
} // namespace kestrovia::gui

#include <kestrovia/client/gui/screens/details/resources_details.h>
#include <kestrovia/client/gui/screens/details/section_frame.h>
#include <kestrovia/client/gui/screens/instances/vm_table_cells.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QLabel>
#include <QLayout>
#include <QVBoxLayout>

namespace kestrovia::gui
{
namespace
{
// Children in rows from the left, wrapping to a new row when the width is used up.
class FlowLayout final : public ItemListLayout
{
public:
    FlowLayout(int horizontal, int vertical, QWidget* parent)
        : ItemListLayout{parent}, horizontal{horizontal}, vertical{vertical}
    {
        setContentsMargins(0, 0, 0, 0);
    }
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override
    {
        // The largest child in each direction, not a sum, because every child can wrap to a row of
        // its own.
        QSize size;
        for (auto* item : items)
            size = size.expandedTo(item->minimumSize());
        return size;
    }

private:
    // Returns the height used at the width of rect. With place false the same walk moves nothing,
    // so a height query and the real placement cannot disagree.
    int arrange(const QRect& rect, bool place) const override
    {
        int x = rect.x();
        int y = rect.y();
        int line = 0;
        for (auto* item : items)
        {
            const auto size = item->sizeHint();
            // The first child of a row stays even if it is too wide, so no empty row arises.
            // QRect's right edge is x + width - 1, hence the + 1: at width 300 with a gap of 50, a
            // child 100 wide puts the next at 150, and one 150 wide ends at exactly 300 and still
            // fits.
            if (x > rect.x() && x + size.width() > rect.right() + 1)
            {
                x = rect.x();
                y += line + vertical;
                line = 0;
            }
            if (place)
                item->setGeometry({QPoint{x, y}, size});
            x += size.width() + horizontal;
            line = std::max(line, size.height());
        }
        // There is no gap below the last row, and without children the result is 0.
        return y + line - rect.y();
    }

    int horizontal;
    int vertical;
};

QString address(const DetailedInfoItem& item, int index)
{
    const auto& addresses = item.instance_info().ipv4();
    return index < addresses.size() ? QString::fromStdString(addresses[index])
                                    : QStringLiteral("-");
}
} // namespace

GeneralDetails::GeneralDetails(ProviderContainer& container, const QString& name, QWidget* parent)
    : QWidget{parent}
{
    info = container.vm_info(name);
    launching = container.is_launching(name);

    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(make_section_title(QStringLiteral("General"), this));
    auto* tiles = new QWidget{this};
    auto* flow = new FlowLayout{50, 25, tiles};
    column->addWidget(tiles);

    state = new VmStatusIcon{InstanceStatus::UNKNOWN, false};
    image = new CopyableText{{}};
    image->setObjectName(QStringLiteral("image"));
    private_ip = new CopyableText{{}};
    private_ip->setObjectName(QStringLiteral("private-ip"));
    public_ip = new CopyableText{{}};
    public_ip->setObjectName(QStringLiteral("public-ip"));
    created = new CopyableText{{}};
    created->setObjectName(QStringLiteral("created"));
    auto* uptime_label = new QLabel;
    uptime_label->setObjectName(QStringLiteral("uptime"));
    // refresh casts this member back to QLabel without a check, so it has to stay a QLabel.
    uptime = uptime_label;

    flow->addWidget(new VmStat{QStringLiteral("STATE"), state, 100, 50});
    flow->addWidget(new VmStat{QStringLiteral("IMAGE"), image, 150, 50});
    flow->addWidget(new VmStat{QStringLiteral("PRIVATE IP"), private_ip, 150, 50});
    flow->addWidget(new VmStat{QStringLiteral("PUBLIC IP"), public_ip, 150, 50});
    flow->addWidget(new VmStat{QStringLiteral("CREATED"), created, 140, 50});
    flow->addWidget(new VmStat{QStringLiteral("UPTIME"), uptime, 300, 50});

    // The state and created tiles depend on both sources, so both watches run the whole refresh.
    // The call after them gives the tiles their first values.
    watches += info->watch([this](const DetailedInfoItem&) { refresh(); });
    watches += launching->watch([this](bool) { refresh(); });
    refresh();
}

GeneralDetails::~GeneralDetails() = default;

void GeneralDetails::refresh()
{
    const auto& item = info->get();
    const bool is_launching = launching->get();
    state->set_status(item.instance_status().status(), is_launching);
    image->set_text(QString::fromStdString(item.instance_info().current_release()));
    // Addresses after the second are not shown here.
    private_ip->set_text(address(item, 0));
    public_ip->set_text(address(item, 1));
    created->set_text(formatted_creation_time(item.instance_info(), is_launching));
    static_cast<QLabel*>(uptime)->setText(QString::fromStdString(item.instance_info().uptime()));
}
} // namespace kestrovia::gui
