// The Bridged network section of an instance's details: whether the instance is connected to the
// host network chosen for bridging, and, while it is stopped and not yet connected, a way to
// connect it. The connection is one-way: the section never writes "false".
#pragma once

#include <kestrovia/client/gui/screens/details/details_state.h>
#include <kestrovia/client/gui/screens/sliders/form.h>
#include <kestrovia/client/gui/state/observable.h>

#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;

namespace kestrovia::gui
{
class ProviderContainer;
class DaemonSettingNotifier;

// The check box of the bridged network, one truth-valued field of its form.
class BridgedField : public QWidget, public FormField
{
    Q_OBJECT
public:
    BridgedField(Form& form, bool initial, std::function<void(bool)> on_saved,
                 QWidget* parent = nullptr);
    QCheckBox* box() const noexcept { return check; }
    QLabel* subtitle() const noexcept { return note; }

    void save() override;
    void reset() override;

private:
    bool initial;
    std::function<void(bool)> on_saved;
    QCheckBox* check;
    QLabel* note;
};

class BridgedDetails : public QWidget
{
    Q_OBJECT
public:
    BridgedDetails(ProviderContainer& container, const QString& name, QWidget* parent = nullptr);
    ~BridgedDetails() override;

    bool editing() const noexcept { return is_editing; }
    BridgedField* field() const noexcept { return bridged_field; }

private:
    void refresh();
    void save(bool value);

    ProviderContainer& container;
    QString name;
    std::shared_ptr<Observable<DetailedInfoItem>> info;
    std::shared_ptr<ActiveEditPageNotifier> edit_page;
    std::shared_ptr<DaemonSettingNotifier> bridged_network_setting;
    std::shared_ptr<VmResourceNotifier> bridged_provider;
    std::shared_ptr<Observable<AsyncValue<std::vector<QString>>>> networks;
    Watches watches;

    bool is_editing = false;
    bool saving = false;
    // The value the field was made with ("true", "false" or none).
    std::optional<std::optional<bool>> field_key;

    Form* form;
    QPushButton* configure_button;
    QPushButton* cancel_button;
    QPushButton* save_button;
    QLabel* status;
    QWidget* editor;
    BridgedField* bridged_field = nullptr;
};
} // namespace kestrovia::gui
