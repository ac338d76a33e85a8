// The Mounts section of an instance's details: the host folders mounted into it, their removal
// with a confirmation, and the editor of a new mount while the instance is available.
#pragma once

#include <kestrovia/client/gui/screens/details/details_state.h>
#include <kestrovia/client/gui/screens/details/mount_points.h>
#include <kestrovia/client/gui/screens/sliders/form.h>
#include <kestrovia/client/gui/state/observable.h>

#include <QWidget>

#include <memory>
#include <vector>

class QPushButton;
class QVBoxLayout;

namespace kestrovia::gui
{
class ProviderContainer;
class ConfirmationDialog;

enum class MountDetailsPhase
{
    idle,
    configure,
    adding
};

class MountDetails : public QWidget
{
    Q_OBJECT
public:
    MountDetails(ProviderContainer& container, const QString& name, MountEditorServices services,
                 QWidget* parent = nullptr);
    ~MountDetails() override;

    MountDetailsPhase phase() const noexcept { return current_phase; }
    // The open confirmation of a removal, if any.
    ConfirmationDialog* unmount_dialog() const noexcept { return dialog; }

private:
    void refresh();
    void set_phase(MountDetailsPhase phase);
    void do_mount(MountRequest request);
    void do_unmount(const MountInfo::MountPaths& mount);

    ProviderContainer& container;
    QString name;
    MountEditorServices services;
    std::shared_ptr<Observable<DetailedInfoItem>> info;
    std::shared_ptr<ActiveEditPageNotifier> edit_page;
    Watches watches;

    MountDetailsPhase current_phase = MountDetailsPhase::idle;
    std::vector<MountInfo::MountPaths> shown_mounts;
    bool shown_editable = false;
    bool reset_pending = false;

    Form* form;
    QPushButton* cancel_button;
    QPushButton* header_add_button;
    QPushButton* configure_button;
    QVBoxLayout* list_holder;
    MountPointsView* list = nullptr;
    QPushButton* add_button;
    QWidget* adding;
    EditableMountPoint* editor = nullptr;
    ConfirmationDialog* dialog = nullptr;
};
} // namespace kestrovia::gui
