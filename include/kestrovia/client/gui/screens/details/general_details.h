// The General section of an instance's details: its state, image, addresses, creation time and
// uptime, read-only.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>

#include <QString>

namespace kestrovia::gui
{
// The creation time in UTC as "yyyy-MM-dd HH:mm:ss"; "-" while the GUI launches the instance and
// the daemon has not reported the time yet.
QString formatted_creation_time(const InstanceDetails& details, bool launching);
} // namespace kestrovia::gui

#include <kestrovia/client/gui/state/observable.h>

#include <QWidget>

#include <memory>

namespace kestrovia::gui
{
class ProviderContainer;
class CopyableText;
class VmStatusIcon;

class GeneralDetails : public QWidget
{
    Q_OBJECT
public:
    GeneralDetails(ProviderContainer& container, const QString& name, QWidget* parent = nullptr);
    ~GeneralDetails() override;

private:
    void refresh();

    std::shared_ptr<Observable<DetailedInfoItem>> info;
    std::shared_ptr<Observable<bool>> launching;
    Watches watches;
    VmStatusIcon* state;
    CopyableText* image;
    CopyableText* private_ip;
    CopyableText* public_ip;
    CopyableText* created;
    QWidget* uptime;
};
} // namespace kestrovia::gui
