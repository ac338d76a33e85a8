// The images the catalogue offers: fetched from the daemon while it is available (sorted, and
// handed over a second after the answer), an empty list while it is not, or the failure.
#pragma once

#include <kestrovia/client/gui/screens/catalogue/catalogue_model.h>
#include <kestrovia/client/gui/state/async.h>
#include <kestrovia/client/gui/state/scheduler.h>

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace kestrovia::gui
{
class CatalogueImages : public QObject
{
    Q_OBJECT
public:
    struct Loading
    {
    };
    using State = std::variant<Loading, std::vector<ImageInfo>, Error>;
    using Find = std::function<Future<FindReply>()>;

    CatalogueImages(Find find, Scheduler& scheduler, bool daemon_available = true,
                    QObject* parent = nullptr);
    ~CatalogueImages() override;

    const State& state() const noexcept { return current; }
    // The daemon's availability, or its client, changed: the list is computed again.
    void set_daemon_available(bool available);
    void set_find(Find find);
    // Drops the value and fetches again (the catalogue's "Refresh").
    void refresh();

signals:
    void changed();

private:
    void load();
    void settle(State state);

    Find find;
    Scheduler& scheduler;
    bool daemon_available = true;
    State current;
    // Each load has a number; the answer of an older load is ignored.
    int generation = 0;
    std::unique_ptr<ScheduledTimer> delivery;
};
} // namespace kestrovia::gui
