// The three kinds of settings the GUI shows and changes, one notifier per key: GUI settings in the
// local preferences store, client settings through the native client library (re-read when the
// settings file changes), and daemon settings over RPC.
#pragma once

#include <kestrovia/client/gui/grpc_client.h>
#include <kestrovia/client/gui/state/async.h>
#include <kestrovia/client/gui/state/observable.h>

#include <QString>

#include <memory>
#include <optional>

namespace kestrovia::gui
{
class ProviderContainer;
class ScheduledTimer;

// "onAppClose" reads "ask" until written; other keys read none.
class GuiSettingNotifier
{
public:
    GuiSettingNotifier(ProviderContainer& container, QString key);

    Observable<std::optional<QString>>& value() { return current; }
    // Stores the text and shows it at once.
    void set(const QString& value);

private:
    ProviderContainer& container;
    QString key;
    Observable<std::optional<QString>> current;
};

// A client setting: its value, or the bridge's error.
class ClientSettingNotifier
{
public:
    // Throws the bridge's error when the settings file cannot be named.
    ClientSettingNotifier(ProviderContainer& container, QString key);
    ~ClientSettingNotifier();

    Observable<AsyncValue<QString>>& value() { return current; }
    // Through the bridge only; the value follows when the file's change is seen. Throws the
    // bridge's setting errors.
    void set(const QString& value);

private:
    struct FolderWatch;
    void build();
    void watch_file();

    ProviderContainer& container;
    QString key;
    QString settings_file;
    Observable<AsyncValue<QString>> current{AsyncValue<QString>::loading()};
    std::unique_ptr<FolderWatch> folder_watch;
    std::unique_ptr<ScheduledTimer> reread_timer;
};

// A daemon setting: loading, its value, or an error that keeps the last value. It reads again
// whenever the daemon's availability changes; while the daemon is away it keeps what it had, or
// fails with "Daemon not available".
class DaemonSettingNotifier
{
public:
    DaemonSettingNotifier(ProviderContainer& container, QString key);
    ~DaemonSettingNotifier();

    Observable<AsyncValue<QString>>& value() { return current; }
    // Shows the value at once (except "local.driver", which shows once read again), and reads
    // the daemon's value back 100 ms after a refusal. Fails with the daemon's error.
    Future<Done> set(const QString& value);
    // Sets the key to "hcs" and forwards every reply; however the stream ends, the value is
    // read again.
    Stream<SetReply> set_streaming();
    // Reads the value again.
    void invalidate();

private:
    void build();

    ProviderContainer& container;
    QString key;
    Observable<AsyncValue<QString>> current{AsyncValue<QString>::loading()};
    std::shared_ptr<int> generation = std::make_shared<int>(0);
    std::unique_ptr<ScheduledTimer> revert_timer;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    Watch availability;
};
} // namespace kestrovia::gui
