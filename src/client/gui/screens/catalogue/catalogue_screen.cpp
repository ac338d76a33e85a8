#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/notifications/progress_notifications.h>
#include <kestrovia/client/gui/platform/client_bridge.h>
#include <kestrovia/client/gui/screens/catalogue/catalogue_screen.h>
#include <kestrovia/client/gui/screens/launch/launch_form.h>
#include <kestrovia/client/gui/state/provider_container.h>

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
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
    auto* label = new QLabel{text, parent};
    auto font = label->font();
    font.setPixelSize(pixel_size);
    if (bold)
        font.setWeight(QFont::Bold);
    label->setFont(font);
    return label;
}

// The panel takes this share of the screen's width, from the trailing edge.
constexpr int side_panel_width = 480;
} // namespace

void ReleaseMenu::paintEvent(QPaintEvent*)
{
    QStylePainter painter{this};
    QStyleOptionComboBox option;
    initStyleOption(&option);
    option.currentText =
        fontMetrics().elidedText(shown_text(), Qt::ElideRight, option.rect.width() - 24);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

ImageCard::ImageCard(ImageCardSpec spec, SelectedImages& selected, Actions actions, QWidget* parent)
    : QFrame{parent}, card{std::move(spec)}, selected{selected}
{
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(static_cast<int>(card.width));
    auto* column = new QVBoxLayout{this};

    auto* heading = new QHBoxLayout;
    logo_label = new QLabel{this};
    logo_label->setObjectName(QStringLiteral("logo"));
    logo_label->setProperty("asset", parent_image_logo(card.parent));
    logo_label->setAccessibleName(
        l10n().imageCardLogoSemantics(QString::fromStdString(card.parent.os())));
    logo_label->setFixedHeight(24);
    heading->addWidget(logo_label);
    title_label = text_label(display_title(card.parent), 20, true, this);
    heading->addWidget(title_label, 1);
    column->addLayout(heading);

    description_label = new QLabel{image_description(card.parent), this};
    description_label->setWordWrap(true);
    column->addWidget(description_label);
    // The menus and buttons of a row's cards line up at the bottom.
    column->addStretch(1);

    version_menu = new ReleaseMenu{this};
    for (const auto& version : card.versions)
        version_menu->addItem(version_label(version), QString::fromStdString(version.release()));
    version_menu->setEnabled(card.versions.size() >= 2);
    version_menu->setCurrentIndex(
        version_menu->findData(QString::fromStdString(selected_image().release())));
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
    follow_selection();
    connect(version_menu, &QComboBox::activated, this, follow_selection);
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

ImageInfo ImageCard::selected_image() const
{
    const auto found = selected.find(card.group_key);
    return found != selected.end() ? found->second : card.parent;
}

CatalogueState::CatalogueState(ProviderContainer& container)
    : images{[&container]() -> Future<FindReply>
             {
                 try
                 {
                     return container.grpc_client().find();
                 }
                 catch (...)
                 {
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
CatalogueScreen::Dependencies shared_dependencies(ProviderContainer& container)
{
    auto& state = container.kept<CatalogueState>();
    return {&state.images, &state.selected,
            [&container]
            {
                QStringList names;
                for (const auto& name : container.vm_names().get())
                    names << name;
                return container.bridge().generate_petname(names);
            },
            [&container](const LaunchRequest& request)
            { initiate_launch_flow(container, request); },
            [&container](const ImageInfo& image, std::function<void()> close) -> QWidget* {
                return new LaunchForm{container, image, std::move(close)};
            }};
}
} // namespace

CatalogueScreen::CatalogueScreen(ProviderContainer& container, QWidget* parent)
    : CatalogueScreen{shared_dependencies(container), parent}
{
}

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
    busy->setRange(0, 0);
    busy->setMaximumWidth(200);
    spinner_layout->addWidget(busy, 0, Qt::AlignCenter);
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
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid_page = new QWidget;
    grid = new QGridLayout{grid_page};
    grid->setContentsMargins(0, 0, 0, static_cast<int>(catalogue_card_gap));
    grid->setSpacing(static_cast<int>(catalogue_card_gap));
    grid->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    scroll->setWidget(grid_page);
    states->addWidget(scroll);
    column->addWidget(states, 1);

    if (dependencies.images)
        connect(dependencies.images, &CatalogueImages::changed, this, [this] { show_state(); });
    show_state();
}

bool CatalogueScreen::loading() const
{
    return states->currentWidget() == spinner;
}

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
        const auto text = error->message().empty() ? error->describe() : error->message();
        error_text->setText(l10n().catalogueLoadError(QString::fromStdString(text)));
        states->setCurrentWidget(error_page);
        return;
    }
    images = std::get<std::vector<ImageInfo>>(state);
    per_row = 0;
    lay_out_cards();
    states->setCurrentWidget(scroll);
}

void CatalogueScreen::lay_out_cards()
{
    const auto available = scroll->viewport()->width() > 0 ? scroll->viewport()->width() : width();
    const auto layout = catalogue_grid(available);
    if (layout.per_row == per_row && !shown_cards.empty())
        return;
    per_row = layout.per_row;

    for (auto* card : shown_cards)
        card->deleteLater();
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
                                         if (const auto request = quick_launch_request(image, name))
                                             dependencies.launch(*request);
                                     },
                                     [this](const ImageInfo& image) { open_launch_form(image); }};
    int index = 0;
    for (auto& spec : group_and_create_cards(images, layout.card_width))
    {
        auto* card = new ImageCard{std::move(spec), selected, actions, grid_page};
        grid->addWidget(card, index / per_row, index % per_row);
        shown_cards.push_back(card);
        ++index;
    }
}

void CatalogueScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (states->currentWidget() == scroll)
    {
        // The card width follows the grid's width, so cards are built for it again.
        per_row = 0;
        lay_out_cards();
    }
    place_panel();
}

void CatalogueScreen::open_launch_form(const ImageInfo& image)
{
    close_side_panel();
    if (!dependencies.make_launch_form)
        return;
    panel = dependencies.make_launch_form(image, [this] { close_side_panel(); });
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
    panel->deleteLater();
    panel = nullptr;
}

void CatalogueScreen::place_panel()
{
    if (!panel)
        return;
    const auto panel_width = std::min(width(), side_panel_width);
    panel->setGeometry(width() - panel_width, 0, panel_width, height());
}
} // namespace kestrovia::gui
