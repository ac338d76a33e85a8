// The frame of an instance's details page: which section is being edited (at most one per
// instance), the wrapper that dims and locks the other sections meanwhile, and the small labelled
// tile that shows one figure.
#pragma once

#include <QWidget>

#include <optional>
#include <vector>

class QGraphicsOpacityEffect;

namespace kestrovia::gui
{
enum class ActiveEditPage
{
    resources,
    bridge,
    mounts
};

// The factor by which the desktop's text-size setting enlarges text (1 at the usual 96 dpi).
double text_scale_factor();

// A section that is drawn at half opacity and ignores the pointer and the keyboard while another
// section of its instance is edited.
class DisableSection : public QWidget
{
    Q_OBJECT
public:
    DisableSection(std::vector<ActiveEditPage> allowed_pages, QWidget* child,
                   QWidget* parent = nullptr);

    void set_active_page(std::optional<ActiveEditPage> page);
    bool disabled() const noexcept { return is_disabled; }
    QWidget* child() const noexcept { return content; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void keep_focus_out(QWidget* old, QWidget* now);

    std::vector<ActiveEditPage> allowed;
    QWidget* content;
    QWidget* shield;
    QGraphicsOpacityEffect* opacity;
    bool is_disabled = false;
};

// A figure under a small bold label, at a fixed size that grows with the text size.
class VmStat : public QWidget
{
    Q_OBJECT
public:
    VmStat(const QString& label, QWidget* child, double width, double height,
           double text_scale = text_scale_factor(), QWidget* parent = nullptr);
};
} // namespace kestrovia::gui
