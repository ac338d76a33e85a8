/*
 * Builds the catalogue page: a welcome heading above a spinner, an error page or a scrolling grid
 * of image cards, with a launch form that slides in over it. Each change of the image list runs
 * show_state, which picks the page and, for a loaded list, rebuilds the cards. The cards share one
 * selection map keyed by group: a card writes the picked release there and reads it back when one
 * of its buttons is clicked. Launch asks for a random name and hands over a request at once, while
 * Configure opens the form, which closes itself through a callback.
 */
#include <kestrovia/client/gui/image_logos.h>
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/notifications/progress_notifications.h>
#include <kestrovia/client/gui/platform/client_bridge.h>
#include <kestrovia/client/gui/screens/catalogue/catalogue_screen.h>
#include <kestrovia/client/gui/screens/launch/launch_form.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStylePainter>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace kestrovia::gui
{
namespace
{
QLabel* text_label(const QString& text, int pixel_size, bool bold, QWidget* parent)
{
    // The font is copied out, changed and set back, so family and style stay those the label
    // already had.
    auto* label = new QLabel{text, parent};
    auto font = label->font();
    font.setPixelSize(pixel_size);
    if (bold)
        font.setWeight(QFont::Bold);
    label->setFont(font);
    return label;
}

// The side panel's width, from the trailing edge: the launch form's three sliders stand side by
// side in it.
constexpr int side_panel_width = 660;

// The cards row by row, as many to a row as the width holds (catalogue_grid), each row as tall as
// its tallest card's content. It answers the height that a width needs, so the scroll area lays
// the page out for its real width before the first paint and again at every width.
class CardGridLayout final : public ItemListLayout
{
public:
    explicit CardGridLayout(QWidget* parent) : ItemListLayout{parent}
    {
        // Cut to whole pixels for the margin and the rows, while the columns below work from the
        // uncut gap.
        const int gap = static_cast<int>(catalogue_card_gap);
        // The grid ends with a gap below its last row.
        setContentsMargins(0, 0, 0, gap);
    }
    // Only the widest and the tallest minimum count, since a single card per row is enough for the
    // grid to work. The full height comes from arrange, which depends on the width.
    QSize minimumSize() const override
    {
        QSize least;
        for (auto* item : items)
            least = least.expandedTo(item->minimumSize());
        const auto margins = contentsMargins();
        return least + QSize{margins.left() + margins.right(), margins.top() + margins.bottom()};
    }
    QSize sizeHint() const override { return minimumSize(); }

private:
    // The height the cards take at `rect`'s width; with `place`, puts them there.
    int arrange(const QRect& rect, bool place) const override
    {
        const auto area = rect.marginsRemoved(contentsMargins());
        const auto grid = catalogue_grid(area.width());
        // The step keeps any fraction, and only the finished positions are cut to whole pixels, so
        // rounding errors don't add up from column to column.
        const auto step = grid.card_width + catalogue_card_gap;
        // Columns start at whole pixels; each card ends a gap before the next one starts.
        auto left_of = [&](int column) { return area.x() + static_cast<int>(column * step); };
        // Both edges are rounded on their own, so neighbouring cards may differ by a pixel while
        // the gap stays even. With a step of 316.5 and a gap of 16, column 0 spans 0 to 300 and
        // column 1 spans 316 to 617, which makes them 300 and 301 wide. The lower bound of 0
        // covers an area too narrow for a card.
        auto width_of = [&](int column)
        {
            return std::max(0, static_cast<int>((column + 1) * step - catalogue_card_gap) -
                                   static_cast<int>(column * step));
        };
        int top = area.y();
        // Seven cards at three to a row start rows at 0, 3 and 6, the last holding one card.
        // per_row must be at least 1, or first would never advance.
        for (std::size_t first = 0; first < items.size(); first += grid.per_row)
        {
            const auto last = std::min(items.size(), first + grid.per_row);
            int row_height = 0;
            for (auto index = first; index < last; ++index)
            {
                const auto* item = items[index];
                const int width = width_of(static_cast<int>(index - first));
                // Heights are measured in the placing pass as well, so the height answered for a
                // width and the positions given at that width come from the same sums.
                row_height =
                    std::max(row_height, item->hasHeightForWidth() ? item->heightForWidth(width)
                                                                   : item->sizeHint().height());
            }
            if (place)
                for (auto index = first; index < last; ++index)
                {
                    const int column = static_cast<int>(index - first);
                    // Each card gets the row's height rather than its own; the stretch inside the
                    // card takes up the difference.
                    items[index]->setGeometry(
                        QRect{left_of(column), top, width_of(column), row_height});
                }
            top += row_height + static_cast<int>(catalogue_card_gap);
        }
        // The loop adds a gap after each row, and the one after the last is taken back because the
        // bottom margin supplies it. Rows of 200 and 180 with a gap of 16 bring top from 0 to 412,
        // back to 396, and the margin makes the answer 412. An empty grid takes only its margins.
        if (!items.empty())
            top -= static_cast<int>(catalogue_card_gap);
        return top - rect.y() + contentsMargins().bottom();
    }
};
} // namespace

void ReleaseMenu::paintEvent(QPaintEvent*)
{
    QStylePainter painter{this};
    QStyleOptionComboBox option;
    // This fills currentText from the current item, so it must come before the text is replaced.
    // Only the closed control shows shown_text(); the labels in the opened list stay as they were
    // added.
    initStyleOption(&option);
    option.currentText =
        fontMetrics().elidedText(shown_text(), Qt::ElideRight, option.rect.width() - 24);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

// The parameter hides the member of the same name, so the lambdas reach the map through
// this->selected. The map has to outlive the card, which uses it on later clicks and picks.
ImageCard::ImageCard(ImageCardSpec spec, SelectedImages& selected, Actions actions, QWidget* parent)
    : QFrame{parent}, card{std::move(spec)}, selected{selected}
{
    setObjectName(QStringLiteral("image-card"));
    setFrameShape(QFrame::StyledPanel);
    setStyleSheet(QStringLiteral("#image-card { background: white; border: 1px solid #d9d9d9; "
                                 "border-radius: 2px; }"));
    // The grid gives the card its width; its height follows its content.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(8);

    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    logo_label = new QLabel{this};
    logo_label->setObjectName(QStringLiteral("logo"));
    const auto asset = parent_image_logo(card.parent);
    logo_label->setProperty("asset", asset);
    logo_label->setAccessibleName(
        l10n().imageCardLogoSemantics(QString::fromStdString(card.parent.os())));
    logo_label->setFixedSize(24, 24);
    logo_label->setPixmap(image_logo(asset, 24, devicePixelRatioF()));
    heading->addWidget(logo_label);
    title_label = text_label(display_title(card.parent), 20, true, this);
    title_label->setObjectName(QStringLiteral("title"));
    heading->addWidget(title_label, 1);
    column->addLayout(heading);

    description_label = new QLabel{image_description(card.parent), this};
    description_label->setObjectName(QStringLiteral("description"));
    description_label->setWordWrap(true);
    column->addWidget(description_label);
    // The menus and buttons of a row's cards line up at the bottom.
    column->addStretch(1);

    version_menu = new ReleaseMenu{this};
    // Its labels are cut to the card's width, never the card widened to them.
    version_menu->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    version_menu->setMinimumContentsLength(6);
    // The release travels as item data, so a pick is matched by release and doesn't depend on the
    // label's wording.
    for (const auto& version : card.versions)
        version_menu->addItem(version_label(version), QString::fromStdString(version.release()));
    version_menu->setEnabled(card.versions.size() >= 2);
    // findData answers -1 for a release that isn't among the versions, which leaves the menu with
    // no current item.
    version_menu->setCurrentIndex(
        version_menu->findData(QString::fromStdString(selected_image().release())));
    // Qt emits activated only for a user's pick, so setting the index above writes nothing to the
    // map. This connection must stay ahead of the one to follow_selection: slots run in the order
    // they were connected, and follow_selection reads the entry written here.
    connect(version_menu, &QComboBox::activated, this,
            [this](int index)
            {
                const auto release = version_menu->itemData(index).toString().toStdString();
                const auto found = std::find_if(card.versions.begin(), card.versions.end(),
                                                [&](const ImageInfo& version)
                                                { return version.release() == release; });
                if (found != card.versions.end())
                    this->selected[card.group_key] = *found;
            });
    column->addWidget(version_menu);

    auto* buttons = new QHBoxLayout;
    launch = new QPushButton{QStringLiteral("Launch"), this};
    configure = new QPushButton{QStringLiteral("Configure"), this};
    // An image without an alias has nothing to launch by.
    const auto follow_selection = [this]
    {
        const bool launchable = !selected_image().aliases().empty();
        launch->setEnabled(launchable);
        configure->setEnabled(launchable);
    };
    // Sets the buttons for the initial selection, before there has been a pick to signal.
    follow_selection();
    connect(version_menu, &QComboBox::activated, this, follow_selection);
    // The image is looked up at the click, not when the card is made, so the latest pick is the
    // one launched. An empty action makes the click do nothing.
    connect(launch, &QPushButton::clicked, this,
            [this, action = actions.launch]
            {
                if (action)
                    action(selected_image());
            });
    connect(configure, &QPushButton::clicked, this,
            [this, action = actions.configure]
            {
                if (action)
                    action(selected_image());
            });
    buttons->addWidget(launch);
    buttons->addWidget(configure);
    buttons->addStretch(1);
    column->addLayout(buttons);

    // The group's default goes into the map from the event loop, not while the cards are still
    // being built. The check is repeated in the callback because a pick may have filled the entry
    // by then, and the default would overwrite it. Qt drops the call if the card is destroyed
    // first.
    if (!selected.contains(card.group_key))
    {
        QPointer<ImageCard> self{this};
        QTimer::singleShot(0, this,
                           [self]
                           {
                               if (self && !self->selected.contains(self->card.group_key))
                                   self->selected[self->card.group_key] = self->card.parent;
                           });
    }
}

// Without an entry for the group it answers the parent image, the same one the deferred write
// stores, so callers get a usable image from the start.
ImageInfo ImageCard::selected_image() const
{
    const auto found = selected.find(card.group_key);
    return found != selected.end() ? found->second : card.parent;
}

// The availability at this moment is handed to images as its starting value, and the watch passes
// on the later changes. The container is captured by reference and must outlive this state.
CatalogueState::CatalogueState(ProviderContainer& container)
    : images{[&container]() -> Future<FindReply>
             {
                 try
                 {
                     return container.grpc_client().find();
                 }
                 catch (...)
                 {
                     // A throw before there is a future becomes a failed future, so whoever
                     // fetches the images has a single path for errors.
                     return Future<FindReply>::failed(
                         error_from_exception(std::current_exception()));
                 }
             },
             container.scheduler(), container.daemon_available().get()},
      availability{container.daemon_available().watch([this](bool available)
                                                      { images.set_daemon_available(available); })}
{
}

namespace
{
// The images and the selection belong to the container's state, not to the screen, so they don't
// end with it. The callbacks hold the container by reference, so it must outlive the screen.
CatalogueScreen::Dependencies shared_dependencies(ProviderContainer& container)
{
    auto& state = container.kept<CatalogueState>();
    return {&state.images, &state.selected,
            [&container]
            {
                // The names are gathered at each call, so the generator gets the instances known
                // at that moment.
                QStringList names;
                for (const auto& name : container.vm_names().get())
                    names << name;
                return container.bridge().generate_petname(names);
            },
            [&container](const LaunchRequest& request)
            { initiate_launch_flow(container, request); },
            [&container](const ImageInfo& image, std::function<void()> close) -> QWidget* {
                // No parent is given here; open_launch_form sets one before it shows the form.
                return new LaunchForm{container, image, std::move(close)};
            }};
}
} // namespace

CatalogueScreen::CatalogueScreen(ProviderContainer& container, QWidget* parent)
    : CatalogueScreen{shared_dependencies(container), parent}
{
}

// The dependencies are optional. Without a selection map the screen uses its own, without images
// it stays on the spinner, and without a callback the matching button does nothing.
CatalogueScreen::CatalogueScreen(Dependencies deps, QWidget* parent)
    : QWidget{parent}, dependencies{std::move(deps)}, selected{dependencies.selected
                                                                   ? *dependencies.selected
                                                                   : own_selection}
{
    auto* column = new QVBoxLayout{this};
    column->addWidget(text_label(QStringLiteral("Welcome to Kestrovia"), 37, true, this));
    auto* intro = new QLabel{QStringLiteral("Get an instant VM in seconds. Kestrovia can launch "
                                            "and run virtual machines and configure them like "
                                            "a public cloud."),
                             this};
    intro->setWordWrap(true);
    column->addWidget(intro);
    auto* divider = new QFrame{this};
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);

    states = new QStackedWidget{this};
    spinner = new QWidget{states};
    auto* spinner_layout = new QVBoxLayout{spinner};
    auto* busy = new QProgressBar{spinner};
    // An empty range turns a Qt progress bar into a busy indicator, as there is no progress to
    // measure.
    busy->setRange(0, 0);
    busy->setMaximumWidth(200);
    spinner_layout->addWidget(busy, 0, Qt::AlignCenter);
    // The first page added to the stack becomes the current one, so the spinner shows until
    // show_state picks another.
    states->addWidget(spinner);

    error_page = new QWidget{states};
    auto* error_layout = new QVBoxLayout{error_page};
    error_text = new QLabel{error_page};
    error_text->setObjectName(QStringLiteral("catalogueError"));
    error_text->setWordWrap(true);
    refresh = new QPushButton{QStringLiteral("Refresh"), error_page};
    connect(refresh, &QPushButton::clicked, this,
            [this]
            {
                if (dependencies.images)
                    dependencies.images->refresh();
            });
    error_layout->addWidget(error_text);
    error_layout->addWidget(refresh, 0, Qt::AlignLeft);
    error_layout->addStretch(1);
    states->addWidget(error_page);

    scroll = new QScrollArea{states};
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The grid fits its columns to the viewport's width, so there should be nothing to reach
    // sideways.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid_page = new QWidget;
    grid_page->setObjectName(QStringLiteral("catalogue-grid"));
    // Qt wants a page's layout in place before setWidget is called. The page has no parent until
    // then, and the scroll area takes ownership of it.
    grid = new CardGridLayout{grid_page};
    scroll->setWidget(grid_page);
    states->addWidget(scroll);
    column->addWidget(states, 1);

    // The signal tells of later changes only. The direct call after it shows what images already
    // holds, such as a list loaded before this screen was made.
    if (dependencies.images)
        connect(dependencies.images, &CatalogueImages::changed, this, [this] { show_state(); });
    show_state();
}

// Answers from the page on display, so it is also true for a screen without images.
bool CatalogueScreen::loading() const
{
    return states->currentWidget() == spinner;
}

// The vector is a copy, but its cards are deleted once a new list arrives, so callers shouldn't
// keep the pointers.
std::vector<ImageCard*> CatalogueScreen::cards() const
{
    return shown_cards;
}

void CatalogueScreen::show_state()
{
    if (!dependencies.images)
        return;
    const auto& state = dependencies.images->state();
    if (std::holds_alternative<CatalogueImages::Loading>(state))
    {
        states->setCurrentWidget(spinner);
        return;
    }
    if (const auto* error = std::get_if<Error>(&state))
    {
        // An error without a message is shown by its description, so the page doesn't end up with
        // a blank reason.
        const auto text = error->message().empty() ? error->describe() : error->message();
        error_text->setText(l10n().catalogueLoadError(QString::fromStdString(text)));
        states->setCurrentWidget(error_page);
        return;
    }
    // Loading and Error have returned by now, and std::get would throw for anything but the list.
    // The cards are rebuilt before the page is switched, so the old ones don't flash up.
    images = std::get<std::vector<ImageInfo>>(state);
    make_cards();
    states->setCurrentWidget(scroll);
}

// The cards are made once for the images; the grid's layout places them at every width.
void CatalogueScreen::make_cards()
{
    for (auto* card : shown_cards)
    {
        // deleteLater acts only once control is back in the event loop. Until then the old card
        // must be out of the layout and hidden, or it would take up a place among the new ones.
        grid->removeWidget(card);
        card->hide();
        card->deleteLater();
    }
    shown_cards.clear();
    const ImageCard::Actions actions{[this](const ImageInfo& image)
                                     {
                                         if (!dependencies.random_name || !dependencies.launch)
                                             return;
                                         QString name;
                                         try
                                         {
                                             name = dependencies.random_name();
                                         }
                                         catch (const std::exception&)
                                         {
                                             // No name without the client library, whose absence
                                             // the window reports.
                                             return;
                                         }
                                         // An empty result means that no request can be made for
                                         // this image and name, and nothing is launched.
                                         if (const auto request = quick_launch_request(image, name))
                                             dependencies.launch(*request);
                                     },
                                     [this](const ImageInfo& image) { open_launch_form(image); }};
    // This width only goes into the grouping of the images; the layout works out the cards' real
    // widths itself.
    const auto width = catalogue_grid(scroll->viewport()->width()).card_width;
    for (auto& spec : group_and_create_cards(images, width))
    {
        auto* card = new ImageCard{std::move(spec), selected, actions, grid_page};
        grid->addWidget(card);
        shown_cards.push_back(card);
    }
}

// The panel belongs to no layout, so its geometry has to be renewed by hand at every resize.
void CatalogueScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    place_panel();
}

void CatalogueScreen::open_launch_form(const ImageInfo& image)
{
    // At most one panel is open: a second Configure replaces the first form, even when no new one
    // can be made.
    close_side_panel();
    if (!dependencies.make_launch_form)
        return;
    panel = dependencies.make_launch_form(image, [this] { close_side_panel(); });
    // Setting a parent hides a widget, so show must come later. The panel also needs its place
    // before the slide is set up, because the slide ends at the position read from it.
    panel->setParent(this);
    panel->setAutoFillBackground(true);
    place_panel();
    panel->show();
    panel->raise();
    // The panel slides in from the trailing edge.
    auto* slide = new QPropertyAnimation{panel, "pos", panel};
    slide->setDuration(200);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    slide->setStartValue(QPoint{width(), 0});
    slide->setEndValue(panel->pos());
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

void CatalogueScreen::close_side_panel()
{
    if (!panel)
        return;
    // Closing destroys the form, so every opening starts from an empty request.
    panel->hide();
    // The call can come from the form's own close callback, so the form must not be deleted on the
    // spot. Clearing the pointer makes a second close, or a resize before the deletion, do
    // nothing.
    panel->deleteLater();
    panel = nullptr;
}

void CatalogueScreen::place_panel()
{
    if (!panel)
        return;
    // A screen narrower than the panel is covered whole: at a width of 500 the panel starts at 0
    // and is 500 wide.
    const auto panel_width = std::min(width(), side_panel_width);
    panel->setGeometry(width() - panel_width, 0, panel_width, height());
}
} // namespace kestrovia::gui
