// The tabs of one instance's shells view: which shells there are, in tab order, and which one is
// selected. Every operation replaces the whole list at once.
#pragma once

#include <kestrovia/client/gui/state/observable.h>

#include <QString>

#include <memory>
#include <vector>

namespace kestrovia::gui
{
// One tab's shell. Two of them are the same key only when they are the same object, so a tab
// that reuses a number gets a fresh session.
struct ShellId
{
    int id = 1;            // 1 to 999, the number in the tab's title
    bool autostart = true; // the session starts as soon as its holder exists
    QString text() const { return QStringLiteral("ShellId{%1}").arg(id); }
};
using ShellIdPtr = std::shared_ptr<const ShellId>;

struct ShellList
{
    int current_index = 0;
    std::vector<ShellIdPtr> ids; // never empty
    // By identity of the shells, as the tabs are keyed.
    friend bool operator==(const ShellList&, const ShellList&) = default;
};

class ShellIdsNotifier
{
public:
    static constexpr int highest_number = 999;

    ShellIdsNotifier();

    Observable<ShellList>& list() { return state; }
    const ShellList& get() const { return state.get(); }

    // A new tab with the lowest free number, selected; nothing when all numbers are taken.
    // Answers whether a tab was added.
    bool add();
    // Closes the tab at the index; the last tab closed leaves a tab of shell 1 that does not
    // start by itself.
    void remove(int index);
    // Moves a tab; the new index counts positions before the move. The moved tab is selected.
    void reorder(int old_index, int new_index);
    void set_current(int index);
    bool full() const;

private:
    Observable<ShellList> state;
};
} // namespace kestrovia::gui
