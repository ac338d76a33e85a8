// The image catalogue, the GUI's start page: a welcome, the image cards in a grid, and the side
// panel in which a card's "Configure" opens the launch form.
#pragma once

#include <kestrovia/client/gui/screens/catalogue/catalogue_images.h>
#include <kestrovia/client/gui/screens/catalogue/catalogue_model.h>
#include <kestrovia/client/gui/state/observable.h>

#include <QComboBox>
#include <QFrame>
#include <QWidget>

#include <functional>
#include <map>

class QLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace kestrovia::gui
{
// The version menu of a card: it lists "release (codename)" labels and shows the chosen release.
class ReleaseMenu : public QComboBox
{
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    QString shown_text() const { return currentData().toString(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The selection of each card, by group key; it outlives the cards.
using SelectedImages = std::map<QString, ImageInfo>;

class ImageCard : public QFrame
{
    Q_OBJECT
public:
    struct Actions
    {
        std::function<void(const ImageInfo&)> launch;
        std::function<void(const ImageInfo&)> configure;
    };

    ImageCard(ImageCardSpec spec, SelectedImages& selected, Actions actions,
              QWidget* parent = nullptr);

    const ImageCardSpec& spec() const noexcept { return card; }
    // The card's selection, or its parent image while it has none.
    ImageInfo selected_image() const;

    QLabel* logo() const noexcept { return logo_label; }
    QLabel* title() const noexcept { return title_label; }
    QLabel* description() const noexcept { return description_label; }
    ReleaseMenu* versions() const noexcept { return version_menu; }
    QPushButton* launch_button() const noexcept { return launch; }
    QPushButton* configure_button() const noexcept { return configure; }

private:
    ImageCardSpec card;
    SelectedImages& selected;
    QLabel* logo_label;
    QLabel* title_label;
    QLabel* description_label;
    ReleaseMenu* version_menu;
    QPushButton* launch;
    QPushButton* configure;
};

class ProviderContainer;

// What the catalogue keeps for the life of the application: the images and the cards' selection.
struct CatalogueState
{
    explicit CatalogueState(ProviderContainer& container);
    CatalogueImages images;
    SelectedImages selected;
    Watch availability;
};

class CatalogueScreen : public QWidget
{
    Q_OBJECT
public:
    struct Dependencies
    {
        CatalogueImages* images;
        // The selection of the cards; the screen's own when none is given.
        SelectedImages* selected;
        // A fresh name that no instance bears.
        std::function<QString()> random_name;
        // Starts a launch (the launch flow of the launch form).
        std::function<void(const LaunchRequest&)> launch;
        // The launch form for an image; its closing closes the side panel.
        std::function<QWidget*(const ImageInfo&, std::function<void()> close)> make_launch_form;
    };

    // The catalogue over the application's shared state.
    CatalogueScreen(ProviderContainer& container, QWidget* parent = nullptr);
    explicit CatalogueScreen(Dependencies dependencies, QWidget* parent = nullptr);

    std::vector<ImageCard*> cards() const;
    QLabel* error_label() const noexcept { return error_text; }
    QPushButton* refresh_button() const noexcept { return refresh; }
    bool loading() const;
    // The launch form while the side panel is open, else null.
    QWidget* side_panel() const noexcept { return panel; }
    void open_launch_form(const ImageInfo& image);
    void close_side_panel();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void show_state();
    void make_cards();
    void place_panel();

    Dependencies dependencies;
    SelectedImages own_selection;
    SelectedImages& selected;
    QStackedWidget* states;
    QWidget* spinner;
    QWidget* error_page;
    QLabel* error_text;
    QPushButton* refresh;
    QScrollArea* scroll;
    QWidget* grid_page;
    QLayout* grid;
    std::vector<ImageInfo> images;
    std::vector<ImageCard*> shown_cards;
    QWidget* panel = nullptr;
};
} // namespace kestrovia::gui
