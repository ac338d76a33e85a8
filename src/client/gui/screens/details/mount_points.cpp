/*
 * Builds the widgets for mounts: a list with optional remove buttons, and an editor that turns two
 * paths into a MountRequest. In the editor, a change of the source asks a service for a matching
 * target and shows it as the hint of the target field. Saving the target field joins both texts,
 * falls back on that proposal when the target is blank, and hands the request to on_saved. Long
 * paths are shortened in the middle when drawn, while the full text is kept for everything else.
 * Folder picking, identity and default targets come in as functions, so the editor itself does not
 * depend on the bridge or the platform.
 */
#include <kestrovia/client/gui/platform/client_bridge.h>
#include <kestrovia/client/gui/platform/kv_platform.h>
#include <kestrovia/client/gui/screens/details/mount_points.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace kestrovia::gui
{
namespace
{
// Shared by the list's header, its rows and the editor, so that the host and guest halves split at
// the same place.
constexpr int column_gap = 24;

// Works on a copy, so the caller's font stays as it is. The size is in pixels, not points.
QFont sized(QFont font, int size)
{
    font.setPixelSize(size);
    return font;
}

QFrame* divider(QWidget* parent)
{
    // 15 high, a black line at 38% opacity through its middle.
    auto* holder = new QFrame{parent};
    holder->setFixedHeight(15);
    auto* layout = new QVBoxLayout{holder};
    // 7 above and 7 below leave 1 of the 15 for the line. Its alpha of 97 out of 255 is the 38%.
    layout->setContentsMargins(0, 7, 0, 7);
    auto* line = new QFrame{holder};
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: rgba(0, 0, 0, 97);"));
    layout->addWidget(line);
    return holder;
}

QIcon delete_icon()
{
    // A bin drawn in code: the lid, three strokes for its handle, the body, and two ribs.
    QPixmap pixmap{20, 20};
    pixmap.fill(Qt::transparent);
    QPainter painter{&pixmap};
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen{Qt::black, 1.5});
    painter.drawLine(QPointF{4, 5}, QPointF{16, 5});
    painter.drawLine(QPointF{8, 5}, QPointF{8, 3});
    painter.drawLine(QPointF{8, 3}, QPointF{12, 3});
    painter.drawLine(QPointF{12, 3}, QPointF{12, 5});
    painter.drawRect(QRectF{5.5, 5, 9, 12});
    painter.drawLine(QPointF{8.5, 8}, QPointF{8.5, 14});
    painter.drawLine(QPointF{11.5, 8}, QPointF{11.5, 14});
    return QIcon{pixmap};
}

QLabel* header_label(const QString& text, QWidget* parent)
{
    auto* label = new QLabel{text, parent};
    label->setStyleSheet(QStringLiteral("color: black;"));
    return label;
}
} // namespace

MiddleElidedLabel::MiddleElidedLabel(const QString& text, QWidget* parent) : QLabel{parent}
{
    set_full_text(text);
}

void MiddleElidedLabel::set_full_text(const QString& text)
{
    // Drawing and width use this full text. QLabel gets it as well because its size hints supply
    // the height.
    whole = text;
    setToolTip({});
    setText(text);
    update();
}

QString MiddleElidedLabel::displayed_text() const
{
    // Worked out from the current width at each paint, so the shortening follows a resize without
    // any stored state.
    return fontMetrics().elidedText(whole, Qt::ElideMiddle, contentsRect().width());
}

QSize MiddleElidedLabel::minimumSizeHint() const
{
    // Width 0 lets a layout make the label narrower than its text. With QLabel's own minimum a
    // long path would widen the column and never be shortened.
    return {0, QLabel::minimumSizeHint().height()};
}

QSize MiddleElidedLabel::sizeHint() const
{
    // Asks for the whole text, so a path is shortened only when the layout has less room than
    // that.
    return {fontMetrics().horizontalAdvance(whole), QLabel::sizeHint().height()};
}

void MiddleElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter{this};
    painter.setPen(palette().color(foregroundRole()));
    // Takes the place of QLabel's own text drawing, which would not shorten. TextSingleLine turns
    // line breaks in a path into spaces.
    painter.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine,
                     displayed_text());
}

MountPointsView::MountPointsView(std::vector<Mount> mounts, bool editable,
                                 std::function<void(const Mount&)> on_remove, QWidget* parent)
    : QWidget{parent}
{
    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Without mounts the view stays blank, with no headings or dividers.
    if (mounts.empty())
        return;

    auto* header = new QHBoxLayout;
    header->setSpacing(column_gap);
    header->addWidget(header_label(QStringLiteral("HOST DIRECTORY"), this), 1);
    header->addWidget(header_label(QStringLiteral("GUEST DIRECTORY"), this), 1);
    column->addLayout(header);
    column->addWidget(divider(this));

    for (const auto& mount : mounts)
    {
        auto* row = new QWidget{this};
        row->setObjectName(QStringLiteral("mount"));
        row->setFixedHeight(30);
        auto* cells = new QHBoxLayout{row};
        cells->setContentsMargins(0, 0, 0, 0);
        cells->setSpacing(column_gap);
        auto* source = new MiddleElidedLabel{QString::fromStdString(mount.source_path()), row};
        source->setObjectName(QStringLiteral("source"));
        source->setFont(sized(source->font(), 16));
        cells->addWidget(source, 1);

        // The target and the remove button share the right half, so the button takes its width
        // from the target and the halves stay aligned with the header.
        auto* right = new QHBoxLayout;
        right->setSpacing(0);
        auto* target = new MiddleElidedLabel{QString::fromStdString(mount.target_path()), row};
        target->setObjectName(QStringLiteral("target"));
        target->setFont(sized(target->font(), 16));
        right->addWidget(target, 1);
        if (editable)
        {
            auto* remove = new QToolButton{row};
            remove->setObjectName(QStringLiteral("remove"));
            remove->setAutoRaise(true);
            remove->setIcon(delete_icon());
            remove->setIconSize({25, 20});
            remove->setContentsMargins(16, 0, 16, 0);
            remove->setAccessibleName(QStringLiteral("Remove mount"));
            // The callback and the mount are captured by value, because the vector is gone once
            // the constructor returns.
            connect(remove, &QToolButton::clicked, this,
                    [on_remove, mount]
                    {
                        if (on_remove)
                            on_remove(mount);
                    });
            right->addWidget(remove);
        }
        cells->addLayout(right, 1);
        column->addWidget(row);
        column->addWidget(divider(this));
    }
}

// A field with two faces in a stack: a shortened label at rest and a line edit while it has focus.
// The line edit holds the real text and the label only mirrors it.
ClippingTextField::ClippingTextField(Form& form, Validator validator, QWidget* parent)
    : QWidget{parent}, FormField{form}, validator{std::move(validator)}
{
    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    stack = new QStackedWidget{this};

    shown = new MiddleElidedLabel{{}, stack};
    shown->setObjectName(QStringLiteral("clipped"));
    shown->setFont(sized(shown->font(), 16));
    // A label takes no focus by default; without this the Tab key could not reach the field, since
    // the edit is hidden at rest.
    shown->setFocusPolicy(Qt::StrongFocus);
    shown->setStyleSheet(QStringLiteral("QLabel { background: #F2F2F2; color: black; border: "
                                        "none; border-bottom: 2px solid black; padding: 4px; }"));
    shown->installEventFilter(this);

    edit = new QLineEdit{stack};
    edit->setObjectName(QStringLiteral("editor"));
    edit->setFixedWidth(170);
    style_spec_field(*edit);
    edit->installEventFilter(this);

    stack->addWidget(shown);
    stack->addWidget(edit);
    // Both faces get the height of the taller one, so switching does not shift what lies below.
    // The fonts and styles must be set before this is measured.
    stack->setFixedHeight(std::max(shown->sizeHint().height(), edit->sizeHint().height()));
    column->addWidget(stack);

    error = new QLabel{this};
    error->setObjectName(QStringLiteral("error"));
    error->setStyleSheet(QStringLiteral("color: #C7162B;"));
    error->hide();
    column->addWidget(error);

    connect(edit, &QLineEdit::textChanged, this,
            [this](const QString& text)
            {
                // The clipped form follows every change, for example a picked folder.
                shown->set_full_text(text);
                // Sent before changed, so listeners such as the target proposal are up to date
                // when the form hears of the change.
                emit text_changed(text);
                changed();
            });
}

QString ClippingTextField::text() const
{
    return edit->text();
}

void ClippingTextField::set_text(const QString& text)
{
    // Goes through the line edit so that its signal updates the label and the listeners. Setting
    // the text it already has emits nothing.
    edit->setText(text);
}

QString ClippingTextField::error_text() const
{
    // Checks for an explicit hide rather than visibility, so the message can be read even while a
    // parent is not on screen.
    return error->isHidden() ? QString{} : error->text();
}

bool ClippingTextField::validate()
{
    // A field without a validator is valid, and so is one whose validator returns nothing. Any
    // message shows below the field until a later check passes.
    const auto message = validator ? validator(edit->text()) : std::nullopt;
    error->setText(message.value_or(QString{}));
    error->setVisible(message.has_value());
    return !message;
}

void ClippingTextField::set_clipped(bool clipped)
{
    // One click can bring both a focus and a press event; the second finds the state already
    // changed and stops here.
    if (clipped == is_clipped)
        return;
    is_clipped = clipped;
    // The edit must be the page on top before it is given the focus.
    stack->setCurrentWidget(clipped ? static_cast<QWidget*>(shown) : edit);
    if (!clipped)
        edit->setFocus(Qt::OtherFocusReason);
}

bool ClippingTextField::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == shown &&
        (event->type() == QEvent::FocusIn || event->type() == QEvent::MouseButtonPress))
    {
        set_clipped(false);
        // The press is used up, because the label it was meant for has just been swapped out. A
        // focus event goes on to the normal handling.
        return event->type() == QEvent::MouseButtonPress;
    }
    // Leaving the edit brings back the shortened form; the text itself stays in the edit.
    if (watched == edit && event->type() == QEvent::FocusOut)
        set_clipped(true);
    return QWidget::eventFilter(watched, event);
}

MountEditorServices MountEditorServices::from(ClientBridge& bridge, const KvPlatform& platform)
{
    // The values follow the order of the struct's fields. Two functions keep a reference to the
    // bridge, which must therefore outlive the services, while the home directory is read once,
    // here.
    return {
        [&bridge](const QString& source) { return bridge.default_mount_target(source); },
        [&bridge] {
            return Identity{bridge.uid(), bridge.gid(), bridge.default_id()};
        },
        platform.home_directory(),
        [](const QString& start) -> std::optional<QString>
        {
            const auto chosen = QFileDialog::getExistingDirectory(nullptr, {}, start);
            // Qt returns an empty string when the user cancels; that becomes "no choice", so the
            // caller can leave its field alone.
            if (chosen.isEmpty())
                return std::nullopt;
            return chosen;
        },
    };
}

EditableMountPoint::EditableMountPoint(Form& form, std::optional<QString> initial_source,
                                       QStringList existing_targets,
                                       std::function<void(MountRequest)> on_saved,
                                       MountEditorServices services, QWidget* parent)
    : QWidget{parent}, existing_targets{std::move(existing_targets)}, on_saved{std::move(on_saved)},
      services{std::move(services)}
{
    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    auto* host_half = new QHBoxLayout;
    host_half->setSpacing(8);
    host_half->addWidget(header_label(QStringLiteral("HOST DIRECTORY"), this));
    host_half->addWidget(information_mark(
        20,
        QStringLiteral("A directory on your local machine that will be shared with the instance"),
        this));
    host_half->addStretch();
    auto* guest_half = new QHBoxLayout;
    guest_half->setSpacing(8);
    guest_half->addWidget(header_label(QStringLiteral("GUEST DIRECTORY"), this));
    guest_half->addWidget(information_mark(
        20,
        QStringLiteral("A destination inside the instance for the shared directory.\nIf the "
                       "destination directory already exists, its contents will not be visible "
                       "until unmounting."),
        this));
    guest_half->addStretch();
    header->addLayout(host_half, 1);
    header->addSpacing(column_gap);
    header->addLayout(guest_half, 1);
    column->addLayout(header);
    column->addSpacing(8);

    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    auto* left = new QHBoxLayout;
    left->setSpacing(10);
    left->setAlignment(Qt::AlignTop);
    // A source made only of spaces counts as empty too.
    source_field = new ClippingTextField{form,
                                         [](const QString& text) -> std::optional<QString>
                                         {
                                             if (text.trimmed().isEmpty())
                                                 return QStringLiteral("Source cannot be empty");
                                             return std::nullopt;
                                         },
                                         this};
    source_field->setObjectName(QStringLiteral("source"));
    auto* select = new QPushButton{QStringLiteral("Select"), this};
    select->setObjectName(QStringLiteral("select"));
    select->setFixedHeight(42);
    left->addWidget(source_field, 1, Qt::AlignTop);
    left->addWidget(select, 0, Qt::AlignTop);

    SpecInput::Options target_options;
    target_options.width = 170;
    target_options.validator = [this](const QString& text) -> std::optional<QString>
    {
        // An empty field stands for the proposal, so the proposal is checked for a clash as well:
        // with /data taken and /data proposed, leaving the field empty fails.
        const auto target = text.isEmpty() ? proposed_target : text;
        // The this-> picks the member; the constructor parameter of the same name has already been
        // moved from.
        if (this->existing_targets.contains(target))
            return QStringLiteral("This path is used by another mount");
        return std::nullopt;
    };
    // The target field's save carries the request for both fields, with the source text read at
    // that moment.
    target_options.on_saved = [this](const QString& text) { save(source_field->text(), text); };
    target_field = new SpecInput{form, std::move(target_options), this};
    target_field->setObjectName(QStringLiteral("target"));

    row->addLayout(left, 1);
    row->addSpacing(column_gap);
    auto* right = new QHBoxLayout;
    right->addWidget(target_field, 0, Qt::AlignTop);
    right->addStretch();
    row->addLayout(right, 1);
    row->setAlignment(Qt::AlignTop);
    column->addLayout(row);

    connect(source_field, &ClippingTextField::text_changed, this,
            &EditableMountPoint::on_source_changed);
    connect(select, &QPushButton::clicked, this, &EditableMountPoint::select_directory);
    // Has to come after the connection above, because the first proposal is made by the signal
    // this sets off. With no initial source the text stays empty, nothing is emitted, and no
    // target is proposed.
    source_field->set_text(initial_source.value_or(QString{}));
}

void EditableMountPoint::on_source_changed(const QString& text)
{
    try
    {
        proposed_target =
            services.default_mount_target ? services.default_mount_target(text) : QString{};
    }
    catch (const std::exception&)
    {
        // A failing service must not disturb typing. The old proposal is dropped too, as it
        // belonged to a different source.
        proposed_target.clear();
    }
    // Outside the try, so the hint matches proposed_target after a failure as well.
    target_field->set_hint(proposed_target);
}

void EditableMountPoint::select_directory()
{
    auto start = source_field->text();
    // An empty path needs its own check, because QDir takes it for the current directory, which
    // would pass as existing. A missing folder also falls back to the home directory.
    if (!QDir{start}.exists() || start.isEmpty())
        start = services.home_directory;
    if (!services.pick_directory)
        return;
    // Cancelling leaves the field as it was. A chosen folder takes the same path as typed text and
    // so brings a new proposal.
    if (const auto chosen = services.pick_directory(start))
        source_field->set_text(*chosen);
}

void EditableMountPoint::save(const QString& source, QString target)
{
    // The target is a copy, so it can be replaced. A blank one becomes the proposal last shown as
    // the hint.
    if (target.trimmed().isEmpty())
        target = proposed_target;
    // Without a source no request is made and on_saved is not called.
    if (source.trimmed().isEmpty())
        return;

    // Without an identity service the mappings use a default-made Identity.
    const auto identity = services.identity ? services.identity() : MountEditorServices::Identity{};
    MountRequest request;
    request.set_source_path(source.toStdString());
    request.add_target_paths()->set_target_path(target.toStdString());
    // The user's own ids on the host are paired with the instance's default id, which serves for
    // both user and group. Host uid 501, gid 20 and default id 1000 give 501 to 1000 and 20 to
    // 1000.
    auto* uid = request.mutable_mount_maps()->add_uid_mappings();
    uid->set_host_id(identity.uid);
    uid->set_instance_id(identity.default_id);
    auto* gid = request.mutable_mount_maps()->add_gid_mappings();
    gid->set_host_id(identity.gid);
    gid->set_instance_id(identity.default_id);
    if (on_saved)
        on_saved(std::move(request));
}
} // namespace kestrovia::gui
