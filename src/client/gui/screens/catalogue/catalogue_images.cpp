#include <kestrovia/client/gui/screens/catalogue/catalogue_images.h>

#include <QPointer>

namespace kestrovia::gui
{
CatalogueImages::CatalogueImages(Find find, Scheduler& scheduler, bool daemon_available,
                                 QObject* parent)
    : QObject{parent}, find{std::move(find)}, scheduler{scheduler}, daemon_available{
                                                                        daemon_available}
{
    load();
}

CatalogueImages::~CatalogueImages() = default;

void CatalogueImages::set_daemon_available(bool available)
{
    if (available == daemon_available)
        return;
    daemon_available = available;
    load();
}

void CatalogueImages::set_find(Find new_find)
{
    find = std::move(new_find);
    load();
}

void CatalogueImages::refresh()
{
    load();
}

void CatalogueImages::load()
{
    const auto load_number = ++generation;
    delivery.reset();
    if (!daemon_available || !find)
        return settle(std::vector<ImageInfo>{});

    // A new load shows the spinner again rather than the previous result.
    settle(Loading{});
    QPointer<CatalogueImages> self{this};
    find().on_settled(
        [self, load_number](const Future<FindReply>& reply)
        {
            if (!self || self->generation != load_number)
                return;
            if (reply.has_error())
                return self->settle(reply.error());
            auto sorted = sort_images(
                {reply.value().images_info().begin(), reply.value().images_info().end()});
            self->delivery =
                self->scheduler.single_shot(std::chrono::seconds{1},
                                            [self, load_number, sorted = std::move(sorted)]
                                            {
                                                if (self && self->generation == load_number)
                                                    self->settle(sorted);
                                            });
        });
}

void CatalogueImages::settle(State state)
{
    current = std::move(state);
    emit changed();
}
} // namespace kestrovia::gui
