// The cards of the two long operations: a launch (download progress with cancel, verification,
// creation and mount messages, then "Go to instance" or the error) and the switch of the driver to
// the compute-service backend, which migrates the instances and reports its phases and lines.
#pragma once

#include <kestrovia/client/gui/grpc_client.h>
#include <kestrovia/client/gui/notifications/notifications.h>

#include <QString>

#include <optional>
#include <vector>

namespace kestrovia::gui
{
class ProviderContainer;

// Follows one launch's replies; the latest event decides the look.
class LaunchingNotification final : public Notification
{
    Q_OBJECT
public:
    // Listens to `stream` at once; completing `cancel` cancels the launch.
    LaunchingNotification(ProviderContainer& container, const Stream<LaunchResult>& stream,
                          Promise<Done> cancel, QString name);
    ~LaunchingNotification() override;

    CardDescription describe() const override;
    // What the in-progress card says under its title, and whether it offers "Cancel".
    std::pair<QString, bool> status() const;

private:
    ProviderContainer& container;
    Promise<Done> cancel;
    QString name;
    std::optional<LaunchResult> latest;
    std::optional<Error> error;
    bool ended = false;
    Subscription subscription;
};

struct MigrationProgress
{
    QString phase;
    std::vector<QString> log_lines;
    QString summary;
    bool finished = false;
    std::optional<QString> error;

    MigrationProgress update(const SetReply& reply) const;
    MigrationProgress finish(std::optional<QString> error = std::nullopt) const;
    friend bool operator==(const MigrationProgress&, const MigrationProgress&) = default;
};

// Each reply of the driver switch as the migration's progress so far; its end (or failure) as
// the finished value.
Stream<MigrationProgress> migration_progress(const Stream<SetReply>& replies);

class DriverMigrationNotification final : public Notification
{
    Q_OBJECT
public:
    DriverMigrationNotification(ProviderContainer& container,
                                const Stream<MigrationProgress>& progress);
    ~DriverMigrationNotification() override;
    CardDescription describe() const override;
    const MigrationProgress& progress() const noexcept { return current; }

private:
    ProviderContainer& container;
    MigrationProgress current;
    Subscription subscription;
};

// A stream that runs `at_end` once however it ends: done, or the listener going away.
template <typename T>
Stream<T> on_end(const Stream<T>& stream, std::function<void()> at_end)
{
    return Stream<T>{[stream, at_end](typename Stream<T>::Sink sink)
                     {
                         auto once = std::make_shared<std::function<void()>>(at_end);
                         auto run = [once]
                         {
                             if (auto action = std::exchange(*once, nullptr))
                                 action();
                         };
                         auto subscription = std::make_shared<Subscription>(
                             stream.listen({[sink](const T& value) { sink->event(value); },
                                            [sink](const Error& error) { sink->error(error); },
                                            [sink, run]
                                            {
                                                run();
                                                sink->done();
                                            }}));
                         return std::function<void()>{[subscription, run]
                                                      {
                                                          subscription->cancel();
                                                          run();
                                                      }};
                     }};
}

// The launch form's launch: the placeholder row, the call, the placeholder gone when the call
// ends however it ends, and the card that follows it.
void initiate_launch_flow(ProviderContainer& container, const LaunchRequest& request,
                          std::vector<MountRequest> mounts = {});
// The settings screen's driver switch: the migration flag while it runs, and its card.
void migrate_to_hcs(ProviderContainer& container);
} // namespace kestrovia::gui
