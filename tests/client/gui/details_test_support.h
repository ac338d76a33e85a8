// What the tests of the instance details share: the shell's state over the fake daemon with
// settings the daemon answers from a table, the requests that arrived, the notifications shown,
// and clicks on buttons found by their text.
#pragma once

#include "client/gui/shell_fixture.h"

#include <kestrovia/client/gui/notifications/notifications.h>

#include <QAbstractButton>
#include <QTest>
#include <QWidget>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kestrovia::test
{
class DetailsFixture : public ShellFixture
{
protected:
    DetailsFixture()
    {
        // The daemon's threads may still answer while this fixture goes, so what they read is
        // shared with them rather than a member.
        daemon.on_get = [table = table](const GetRequest& request,
                                        grpc::ServerReaderWriter<GetReply, GetRequest>* stream)
        {
            const std::lock_guard lock{table->mutex};
            const auto found = table->settings.find(request.key());
            if (found == table->settings.end())
                return grpc::Status{grpc::StatusCode::INVALID_ARGUMENT, "unknown key"};
            GetReply reply;
            reply.set_value(found->second);
            stream->Write(reply);
            return grpc::Status::OK;
        };
        daemon.on_set = [table = table](const SetRequest& request,
                                        grpc::ServerReaderWriter<SetReply, SetRequest>* stream)
        {
            const std::lock_guard lock{table->mutex};
            if (!table->refusal.empty())
                return grpc::Status{grpc::StatusCode::INVALID_ARGUMENT, table->refusal};
            table->settings[request.key()] = request.val();
            stream->Write(SetReply{});
            return grpc::Status::OK;
        };
    }

    void set_daemon_setting(const std::string& key, const std::string& value)
    {
        const std::lock_guard lock{table->mutex};
        table->settings[key] = value;
    }
    void refuse_sets(const std::string& message)
    {
        const std::lock_guard lock{table->mutex};
        table->refusal = message;
    }

    // One instance with its resources, as the daemon reports it and as its settings read.
    static DetailedInfoItem instance(const std::string& name, InstanceStatus::Status status)
    {
        DetailedInfoItem item;
        item.set_name(name);
        item.mutable_instance_status()->set_status(status);
        item.mutable_instance_info();
        return item;
    }
    void serve(std::vector<DetailedInfoItem> items)
    {
        InfoReply reply;
        for (auto& item : items)
            *reply.add_details() = std::move(item);
        serve_instances(std::move(reply));
    }
    // Serves the items and waits until one poll has brought them.
    void poll_with(std::vector<DetailedInfoItem> items)
    {
        serve(std::move(items));
        poll_once();
    }

    std::vector<std::string> requests(const std::string& method) const
    {
        std::vector<std::string> texts;
        for (const auto& arrival : daemon.arrivals(method))
            texts.push_back(arrival.request);
        return texts;
    }

    std::vector<QString> notification_texts()
    {
        std::vector<QString> texts;
        for (const auto& notification : container.notifications().list().get())
            texts.push_back(notification->describe().text);
        return texts;
    }
    bool notification_shown(const QString& text, int limit_ms = 10000)
    {
        return process_events_until(
            [&]
            {
                for (const auto& shown : notification_texts())
                    if (shown == text)
                        return true;
                return false;
            },
            limit_ms);
    }

    // The visible button of `parent` with the text, or null.
    static QAbstractButton* button(QWidget& parent, const QString& text)
    {
        for (auto* candidate : parent.findChildren<QAbstractButton*>())
            if (candidate->text() == text && candidate->isVisibleTo(&parent))
                return candidate;
        return nullptr;
    }
    static void click(QWidget& parent, const QString& text)
    {
        auto* found = button(parent, text);
        ASSERT_NE(found, nullptr) << text.toStdString();
        ASSERT_TRUE(found->isEnabled()) << text.toStdString();
        QTest::mouseClick(found, Qt::LeftButton);
    }

    static void show(QWidget& widget, int width = 1000)
    {
        widget.resize(width, 700);
        widget.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
    }

private:
    struct SettingsTable
    {
        std::mutex mutex;
        std::map<std::string, std::string> settings;
        std::string refusal;
    };
    std::shared_ptr<SettingsTable> table = std::make_shared<SettingsTable>();
};
} // namespace kestrovia::test
