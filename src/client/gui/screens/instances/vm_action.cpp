/*
 * Turns a VmAction into what the screens need to show and gate it: a fixed English key, localized
 * words built from that key, the instance statuses it may act on, and the texts of an operation in
 * progress, done or failed. The label and tense functions go through action_name, so its strings
 * are lookup arguments for the localized messages and not display text. operation_texts builds on
 * those functions, and OperationTexts::failure adds the error message once it is known.
 */
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/screens/instances/vm_action.h>

namespace kestrovia::gui
{
using namespace Qt::Literals::StringLiterals;

QString action_name(VmAction action)
{
    switch (action)
    {
    case VmAction::start:
        return u"start"_s;
    case VmAction::stop:
        return u"stop"_s;
    case VmAction::suspend:
        return u"suspend"_s;
    case VmAction::restart:
        return u"restart"_s;
    case VmAction::delete_:
        return u"delete"_s;
    case VmAction::recover:
        return u"recover"_s;
    case VmAction::purge:
        return u"purge"_s;
    case VmAction::edit:
        return u"edit"_s;
    }
    return {};
}

QString label(VmAction action)
{
    return l10n().vmActionLabel(action_name(action));
}

QString continuous_tense(VmAction action)
{
    return l10n().vmActionContinuousTense(action_name(action));
}

QString past_tense(VmAction action)
{
    return l10n().vmActionPastTense(action_name(action));
}

// The sets are function statics, so the returned reference stays valid after the call and no set
// is built twice.
const InstanceStates& allowed_statuses(VmAction action)
{
    static const InstanceStates start{InstanceStatus::STOPPED, InstanceStatus::SUSPENDED};
    static const InstanceStates running{InstanceStatus::RUNNING};
    static const InstanceStates del{InstanceStatus::STOPPED, InstanceStatus::SUSPENDED,
                                    InstanceStatus::RUNNING, InstanceStatus::UNAVAILABLE};
    static const InstanceStates deleted{InstanceStatus::DELETED};
    static const InstanceStates stopped{InstanceStatus::STOPPED};
    switch (action)
    {
    case VmAction::start:
        return start;
    case VmAction::stop:
    case VmAction::suspend:
    case VmAction::restart:
        return running;
    case VmAction::delete_:
        return del;
    case VmAction::recover:
    case VmAction::purge:
        return deleted;
    case VmAction::edit:
        return stopped;
    }
    static const InstanceStates none;
    return none;
}

// One matching status is enough: with a running and a stopped instance selected, both stop and
// start are allowed. An empty set allows nothing.
bool is_allowed(VmAction action, const InstanceStates& statuses)
{
    const auto& allowed = allowed_statuses(action);
    for (const auto status : statuses)
        if (allowed.contains(status))
            return true;
    return false;
}

QString OperationTexts::failure(const QString& message) const
{
    return l10n().bulkActionError(failure_action, failure_target, message);
}

OperationTexts operation_texts(VmAction action, const QStringList& names)
{
    const bool one = names.size() == 1;
    // names.front() is read only when there is exactly one name; zero or several names give a
    // count instead, and the failure target then uses the all-instances wording.
    const auto target = one ? names.front() : l10n().bulkActionInstanceCount(names.size());
    // A failure of several says no more than that not all were done: the daemon ends at the
    // first instance it cannot act on, and its message names that one.
    return {l10n().bulkActionMessage(continuous_tense(action), target),
            l10n().bulkActionMessage(past_tense(action), target), label(action).toLower(),
            one ? target : l10n().bulkActionAllInstances(names.size())};
}
} // namespace kestrovia::gui
