#include "support/exception_message.h"

#include <kestrovia/settings/settings.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

namespace kv = kestrovia;
using kestrovia::test::message_of;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace
{
// Serves the keys of its map; `refuse` makes set fail for one value with an invalid-setting error.
class MapHandler : public kv::SettingsHandler
{
public:
    explicit MapHandler(std::map<QString, QString> values, bool* destroyed = nullptr)
        : values{std::move(values)}, destroyed{destroyed}
    {
    }
    ~MapHandler() override
    {
        if (destroyed)
            *destroyed = true;
    }

    std::set<QString> keys() const override
    {
        std::set<QString> result;
        for (const auto& [key, value] : values)
            result.insert(key);
        return result;
    }
    QString get(const QString& key) const override
    {
        if (on_get)
            on_get();
        const auto found = values.find(key);
        if (found == values.end())
            throw kv::UnrecognizedSettingException{key.toStdString()};
        return found->second;
    }
    void set(const QString& key, const QString& value) override
    {
        const auto found = values.find(key);
        if (found == values.end())
            throw kv::UnrecognizedSettingException{key.toStdString()};
        if (value == refuse)
            throw kv::InvalidSettingException{key.toStdString(), value.toStdString(), "no"};
        found->second = value;
    }

    std::map<QString, QString> values;
    QString refuse;
    std::function<void()> on_get;
    bool* destroyed;
};

struct SettingsRegistry : testing::Test
{
    SettingsRegistry() { kv::Singleton<kv::Settings>::reset(); }
    ~SettingsRegistry() override { kv::Singleton<kv::Settings>::reset(); }

    MapHandler& add(std::map<QString, QString> values, bool* destroyed = nullptr)
    {
        auto handler = std::make_unique<MapHandler>(std::move(values), destroyed);
        return static_cast<MapHandler&>(*settings().register_handler(std::move(handler)));
    }
    static kv::Settings& settings() { return kv::Settings::instance(); }
};

} // namespace

TEST_F(SettingsRegistry, withoutHandlersNothingIsServed)
{
    EXPECT_THAT(settings().keys(), IsEmpty());
    EXPECT_EQ(message_of<kv::UnrecognizedSettingException>([] { settings().get("x"); }),
              "Unrecognized settings key: 'x'");
    EXPECT_EQ(message_of<kv::UnrecognizedSettingException>([] { settings().set("x", "1"); }),
              "Unrecognized settings key: 'x'");
}

TEST_F(SettingsRegistry, theFirstHandlerAnswersAndEveryHandlerStores)
{
    auto& first = add({{"k", "first"}, {"a", "1"}});
    auto& second = add({{"k", "second"}, {"b", "2"}});

    EXPECT_EQ(settings().get("k"), "first");
    EXPECT_EQ(settings().get("b"), "2");
    EXPECT_THAT(settings().keys(), ElementsAre("a", "b", "k"));

    settings().set("k", "new");
    EXPECT_EQ(first.values["k"], "new");
    EXPECT_EQ(second.values["k"], "new");

    // A later refusal reaches the caller after the earlier handler has stored the value.
    second.refuse = "bad";
    EXPECT_EQ(message_of<kv::InvalidSettingException>([] { settings().set("k", "bad"); }),
              "Invalid setting 'k=bad': no");
    EXPECT_EQ(first.values["k"], "bad");
    EXPECT_EQ(second.values["k"], "new");
}

TEST_F(SettingsRegistry, aHandlerThatDisownsAListedKeyIsSkipped)
{
    struct Disowning : MapHandler
    {
        Disowning() : MapHandler{{{"k", "listed"}}} {}
        QString get(const QString& key) const override
        {
            throw kv::UnrecognizedSettingException{key.toStdString()};
        }
    };
    settings().register_handler(std::make_unique<Disowning>());
    add({{"k", "served"}});
    EXPECT_EQ(settings().get("k"), "served");
}

TEST_F(SettingsRegistry, unregisteringDestroysTheHandlerAndIgnoresStrangers)
{
    bool destroyed = false;
    auto& handler = add({{"k", "v"}}, &destroyed);
    add({{"other", "o"}});

    MapHandler stranger{{}};
    settings().unregister_handler(&stranger);
    EXPECT_EQ(settings().get("k"), "v");
    EXPECT_FALSE(destroyed);

    settings().unregister_handler(&handler);
    EXPECT_TRUE(destroyed);
    EXPECT_THROW(settings().get("k"), kv::UnrecognizedSettingException);
    EXPECT_EQ(settings().get("other"), "o");
}

TEST_F(SettingsRegistry, aHandlerMayReadOtherSettingsWhileItAnswers)
{
    // As the bridged-interface check of an instance reads the bridged-network setting.
    add({{"local.bridged-network", "eth9"}});
    auto& instances = add({{"local.vm.bridged", "false"}});
    QString seen;
    instances.on_get = [&seen] { seen = settings().get("local.bridged-network"); };

    EXPECT_EQ(settings().get("local.vm.bridged"), "false");
    EXPECT_EQ(seen, "eth9");
}

TEST_F(SettingsRegistry, truthValuesReadAsBool)
{
    add({{"t", "true"}, {"f", "false"}});
    EXPECT_TRUE(settings().get_as<bool>("t"));
    EXPECT_FALSE(settings().get_as<bool>("f"));
    EXPECT_EQ(message_of<kv::SettingsException>([] { settings().get_as<bool>("none"); }),
              "Unrecognized settings key: 'none'");
}

TEST(SettingsExceptions, carryTheirWholeText)
{
    EXPECT_STREQ(kv::UnsupportedSettingValueType<bool>{"local.k"}.what(),
                 "Invalid value type for key local.k. Type hint: bool");
    EXPECT_STREQ(kv::PersistentSettingsException("read", "format error").what(),
                 "Unable to read settings: format error");
    const kv::SettingsException& base = kv::InvalidSettingException{"k", "v", "why"};
    EXPECT_THAT(base.what(), HasSubstr("Invalid setting 'k=v': why"));
}
