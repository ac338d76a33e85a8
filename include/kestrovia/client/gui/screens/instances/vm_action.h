// What the user can do to instances from the GUI: the actions with their texts and the states
// that allow each, and the texts with which one request for a set of instances is reported.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>

#include <QString>
#include <QStringList>

#include <set>

namespace kestrovia::gui
{
using InstanceState = InstanceStatus::Status;
using InstanceStates = std::set<InstanceState>;

enum class VmAction
{
    start,
    stop,
    suspend,
    restart,
    delete_,
    recover,
    purge,
    edit,
};

// The member's name, the key of its texts ("start", ..., "delete", ...).
QString action_name(VmAction action);
QString label(VmAction action);
QString continuous_tense(VmAction action);
QString past_tense(VmAction action);
const InstanceStates& allowed_statuses(VmAction action);
// Whether one of `statuses` allows the action; never with no status at all.
bool is_allowed(VmAction action, const InstanceStates& statuses);

// The texts of one action's request for `names`: the name itself for one instance, else the
// instance count.
struct OperationTexts
{
    QString loading;
    QString success;
    // The failure's text for the daemon's (or the error's) message.
    QString failure(const QString& message) const;

    QString failure_action;
    // What the failure says was not done: the instance, or all of the instances.
    QString failure_target;
};
OperationTexts operation_texts(VmAction action, const QStringList& names);
} // namespace kestrovia::gui
