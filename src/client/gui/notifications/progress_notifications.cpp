#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/notifications/notification_list.h>
#include <kestrovia/client/gui/notifications/progress_notifications.h>
#include <kestrovia/client/gui/settings_notifiers.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QFrame>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovia::gui
{
namespace
{
QFrame* divider()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    return line;
}

QString trimmed(const std::string& text)
{
    return QString::fromStdString(text).trimmed();
}

// A title in bold, then the rest, as one rich text.
QWidget* titled(ProviderContainer& container, const QString& title, const QString& rest)
{
    auto* label = new RichLabel{container, spans({bold(span(title)), span(rest)})};
    label->setObjectName(QStringLiteral("notification-text"));
    // Level with the card's icon whether or not a row of buttons follows.
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QWidget* with_button_row(QWidget* text, QPushButton* button, int trailing_gap = 0)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout{content};
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(text);
    column->addWidget(divider());
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(button);
    if (trailing_gap)
        row->addSpacing(trailing_gap);
    column->addLayout(row);
    return content;
}
} // namespace

LaunchingNotification::LaunchingNotification(ProviderContainer& container,
                                             const Stream<LaunchResult>& stream,
                                             Promise<Done> cancel, QString name)
    : container{container}, cancel{std::move(cancel)}, name{std::move(name)}
{
    const QPointer<LaunchingNotification> self{this};
    subscription = stream.listen({[self](const LaunchResult& result)
                                  {
                                      if (!self)
                                          return;
                                      self->latest = result;
                                      self->error.reset();
                                      emit self->changed();
                                  },
                                  [self](const Error& failure)
                                  {
                                      if (!self)
                                          return;
                                      self->error = failure;
                                      emit self->changed();
                                  },
                                  [self]
                                  {
                                      if (!self)
                                          return;
                                      self->ended = true;
                                      emit self->changed();
                                  }});
}

// The launch goes on without its card (an error card the user closed while mounts follow).
LaunchingNotification::~LaunchingNotification() = default;

std::pair<QString, bool> LaunchingNotification::status() const
{
    if (!latest)
        return {QString{}, false};
    if (const auto* mount = std::get_if<MountReply>(&*latest))
        return {QString::fromStdString(mount->reply_message()), false};
    const auto& reply = std::get<LaunchReply>(*latest);
    switch (reply.create_oneof_case())
    {
    case LaunchReply::kLaunchProgress:
        if (reply.launch_progress().type() == LaunchProgress::VERIFY)
            return {l10n().verifyingImage(), false};
        return {l10n().launchDownloadingImage(
                    QString::fromStdString(reply.launch_progress().percent_complete())),
                true};
    case LaunchReply::kCreateMessage:
        return {QString::fromStdString(reply.create_message()), false};
    default:
        return {QString::fromStdString(reply.reply_message()), false};
    }
}

CardDescription LaunchingNotification::describe() const
{
    if (error)
        return error_card(shown_text(*error));
    const auto key = QStringLiteral("vm-") + name;
    if (ended)
    {
        auto card = success_card(l10n().launchSuccessTitle(name) + l10n().youCanStartUsingItNow());
        card.content = [this, key](NotificationTile& tile) -> QWidget*
        {
            auto* go = new QPushButton{l10n().goToInstance()};
            go->setObjectName(QStringLiteral("go-to-instance"));
            QObject::connect(go, &QPushButton::clicked, go,
                             [this, key, tile = QPointer<NotificationTile>{&tile}]
                             {
                                 container.set_sidebar_key(key);
                                 if (tile)
                                     tile->close_notification();
                             });
            return with_button_row(
                titled(container, l10n().launchSuccessTitle(name), l10n().youCanStartUsingItNow()),
                go);
        };
        return card;
    }
    const auto [text, can_cancel] = status();
    auto card = in_progress_card(l10n().launchInProgress(name) + text);
    card.content = [this, text = text, can_cancel = can_cancel](NotificationTile& tile) -> QWidget*
    {
        auto* label = titled(container, l10n().launchInProgress(name), text);
        if (!can_cancel)
            return label;
        auto* cancel_button = new QPushButton{l10n().cancel()};
        cancel_button->setObjectName(QStringLiteral("cancel-launch"));
        cancel_button->setProperty("outlined", true);
        QObject::connect(cancel_button, &QPushButton::clicked, cancel_button,
                         [signal = cancel, tile = QPointer<NotificationTile>{&tile}]() mutable
                         {
                             if (tile)
                                 tile->close_notification();
                             signal.resolve(Done{});
                         });
        return with_button_row(label, cancel_button, 20);
    };
    card.on_click = [this, key](NotificationTile&) { container.set_sidebar_key(key); };
    return card;
}

MigrationProgress MigrationProgress::update(const SetReply& reply) const
{
    auto next = *this;
    if (const auto phase_now = QString::fromStdString(reply.hcs_migration_report().phase());
        !phase_now.isEmpty())
        next.phase = phase_now;
    if (const auto line = trimmed(reply.log_line()); !line.isEmpty())
        next.log_lines.push_back(line);
    if (const auto summary_now = trimmed(reply.hcs_migration_report().summary());
        !summary_now.isEmpty())
        next.summary = summary_now;
    next.finished = false;
    return next;
}

MigrationProgress MigrationProgress::finish(std::optional<QString> failure) const
{
    auto next = *this;
    next.finished = true;
    next.error = std::move(failure);
    return next;
}

Stream<MigrationProgress> migration_progress(const Stream<SetReply>& replies)
{
    return Stream<MigrationProgress>{
        [replies](Stream<MigrationProgress>::Sink sink)
        {
            auto current = std::make_shared<MigrationProgress>();
            auto subscription = std::make_shared<Subscription>();
            *subscription = replies.listen({[sink, current](const SetReply& reply)
                                            {
                                                *current = current->update(reply);
                                                sink->event(*current);
                                            },
                                            [sink, current, subscription](const Error& error)
                                            {
                                                if (!sink->active())
                                                    return;
                                                *current = current->finish(shown_text(error));
                                                sink->event(*current);
                                                sink->done();
                                                subscription->cancel();
                                            },
                                            [sink, current]
                                            {
                                                if (!sink->active())
                                                    return;
                                                *current = current->finish();
                                                sink->event(*current);
                                                sink->done();
                                            }});
            return std::function<void()>{[subscription] { subscription->cancel(); }};
        }};
}

DriverMigrationNotification::DriverMigrationNotification(ProviderContainer& container,
                                                         const Stream<MigrationProgress>& progress)
    : container{container}
{
    const QPointer<DriverMigrationNotification> self{this};
    subscription = progress.listen({[self](const MigrationProgress& value)
                                    {
                                        if (!self)
                                            return;
                                        self->current = value;
                                        emit self->changed();
                                    },
                                    {},
                                    {}});
}

DriverMigrationNotification::~DriverMigrationNotification() = default;

CardDescription DriverMigrationNotification::describe() const
{
    const auto& texts = l10n();
    if (!current.finished)
    {
        auto card =
            in_progress_card(texts.migratingInstances() + QLatin1Char('\n') + current.phase);
        card.content = [this, &texts](NotificationTile&) {
            return titled(container, texts.migratingInstances() + QLatin1Char('\n'), current.phase);
        };
        return card;
    }
    QStringList report_lines{current.log_lines.begin(), current.log_lines.end()};
    if (!current.summary.isEmpty())
        report_lines << current.summary;
    const auto report = report_lines.join(QLatin1Char('\n'));
    auto with_title = [this, report](CardDescription card, const QString& title)
    {
        card.text = title + QLatin1Char('\n') + report;
        card.content = [this, title, report](NotificationTile&)
        { return titled(container, title + QLatin1Char('\n'), report); };
        return card;
    };
    if (!current.error)
    {
        auto card = success_card({});
        card.timeout.reset();
        return with_title(card, texts.switchedToHcs());
    }
    if (current.error->startsWith(QLatin1String("Driver change succeeded")))
        return with_title(warning_card({}), texts.switchedToHcsPartly());
    return error_card(texts.virtualizationDriverError(*current.error));
}

void initiate_launch_flow(ProviderContainer& container, const LaunchRequest& request,
                          std::vector<MountRequest> mounts)
{
    container.add_launching(request);
    const auto name = QString::fromStdString(request.instance_name());
    Promise<Done> cancel;
    Stream<LaunchResult> stream{[](Stream<LaunchResult>::Sink sink)
                                {
                                    sink->done();
                                    return std::function<void()>{};
                                }};
    try
    {
        stream = container.grpc_client().launch(request, cancel.future(), std::move(mounts));
    }
    catch (const std::exception& e)
    {
        stream =
            Stream<LaunchResult>{[error = Error::other(e.what())](Stream<LaunchResult>::Sink sink)
                                 {
                                     sink->error(error);
                                     sink->done();
                                     return std::function<void()>{};
                                 }};
    }
    auto guarded = on_end(stream, [&container, name] { container.remove_launching(name); });
    container.notifications().add(
        std::make_shared<LaunchingNotification>(container, guarded, cancel, name));
}

void migrate_to_hcs(ProviderContainer& container)
{
    container.migration_in_progress().set(true);
    const auto driver = container.daemon_setting(QStringLiteral("local.driver"));
    auto progress = on_end(migration_progress(driver->set_streaming()),
                           [&container, driver] { container.migration_in_progress().set(false); });
    container.notifications().add(
        std::make_shared<DriverMigrationNotification>(container, progress));
}
} // namespace kestrovia::gui
