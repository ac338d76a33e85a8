// The views of host folders mounted into an instance, shared by the Mounts section and the launch
// form: the table of mounts with their remove buttons, the editor of one new mount (which yields
// a mount request), and the path field that shows a long path cut in its middle until focused.
#pragma once

#include <kestrovia/client/gui/screens/details/spec_input.h>
#include <kestrovia/client/gui/screens/sliders/form.h>
#include <kestrovia/rpc/kestrovia.pb.h>

#include <QLabel>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QLineEdit;
class QStackedWidget;

namespace kestrovia::gui
{
class ClientBridge;
class KvPlatform;

// One line of text that, when too long, keeps its start and end and puts "…" in the middle.
class MiddleElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit MiddleElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
    void set_full_text(const QString& text);
    const QString& full_text() const noexcept { return whole; }
    // The text as it is drawn at the current width.
    QString displayed_text() const;
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString whole;
};

class MountPointsView : public QWidget
{
    Q_OBJECT
public:
    using Mount = MountInfo::MountPaths;

    MountPointsView(std::vector<Mount> mounts, bool editable,
                    std::function<void(const Mount&)> on_remove, QWidget* parent = nullptr);
};

// A path field: while it does not have the focus it shows the path on one line, cut in the
// middle; focused (by a click or a Tab) it edits the whole path in place.
class ClippingTextField : public QWidget, public FormField
{
    Q_OBJECT
public:
    ClippingTextField(Form& form, Validator validator, QWidget* parent = nullptr);

    QString text() const;
    void set_text(const QString& text);
    bool clipped() const noexcept { return is_clipped; }
    MiddleElidedLabel* display() const noexcept { return shown; }
    QLineEdit* editor() const noexcept { return edit; }
    QString error_text() const;

    bool validate() override;
    void save() override {}
    void reset() override {}

signals:
    void text_changed(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void set_clipped(bool clipped);

    Validator validator;
    bool is_clipped = true;
    QStackedWidget* stack;
    MiddleElidedLabel* shown;
    QLineEdit* edit;
    QLabel* error;
};

// What the mount editor needs of the host.
struct MountEditorServices
{
    struct Identity
    {
        std::int32_t uid = 0;
        std::int32_t gid = 0;
        std::int32_t default_id = 0;
    };
    // The guest path proposed for a host folder.
    std::function<QString(const QString&)> default_mount_target;
    // The host's user and group and the identifier in the instance both map to.
    std::function<Identity()> identity;
    QString home_directory;
    // The system's folder picker opened at a folder; none when the user picks nothing.
    std::function<std::optional<QString>(const QString&)> pick_directory;

    // The native client library's answers, the platform's home folder and the system's picker.
    static MountEditorServices from(ClientBridge& bridge, const KvPlatform& platform);
};

// The editor of one new mount: a host folder (typed or picked) and a guest path that defaults to
// the folder's proposed target. Saving its form yields the mount request; nothing is sent.
class EditableMountPoint : public QWidget
{
    Q_OBJECT
public:
    EditableMountPoint(Form& form, std::optional<QString> initial_source,
                       QStringList existing_targets, std::function<void(MountRequest)> on_saved,
                       MountEditorServices services, QWidget* parent = nullptr);

    ClippingTextField* source() const noexcept { return source_field; }
    SpecInput* target() const noexcept { return target_field; }
    const QString& default_target() const noexcept { return proposed_target; }

private:
    void on_source_changed(const QString& text);
    void select_directory();
    void save(const QString& source, QString target);

    QStringList existing_targets;
    std::function<void(MountRequest)> on_saved;
    MountEditorServices services;
    QString proposed_target;
    ClippingTextField* source_field;
    SpecInput* target_field;
};
} // namespace kestrovia::gui
