#include <kestrovia/settings/specs/basic_setting_spec.h>
#include <kestrovia/settings/specs/bool_setting_spec.h>
#include <kestrovia/settings/specs/custom_setting_spec.h>
#include <kestrovia/settings/specs/settings_exception.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace kv = kestrovia;

namespace
{
std::string refusal(const kv::SettingSpec& spec, const QString& value)
{
    try
    {
        spec.accept(value);
    }
    catch (const kv::InvalidSettingException& e)
    {
        return e.what();
    }
    return "accepted";
}
} // namespace

TEST(BoolSettingSpec, acceptsTheTruthWordsAndNothingElse)
{
    const kv::BoolSettingSpec spec{"k", "false"};
    const std::vector<std::pair<QString, std::optional<QString>>> cases{
        {"true", "true"}, {"false", "false"}, {"on", "true"},   {"ON", "true"},   {"Yes", "true"},
        {"yes", "true"},  {"1", "true"},      {"off", "false"}, {"Off", "false"}, {"NO", "false"},
        {"no", "false"},  {"0", "false"},     {"True", {}},     {"TRUE", {}},     {"FALSE", {}},
        {" true", {}},    {"", {}},           {"2", {}},        {"y", {}},        {"yes ", {}}};
    for (const auto& [offered, stored] : cases)
    {
        if (stored)
            EXPECT_EQ(spec.accept(offered), *stored) << offered.toStdString();
        else
            EXPECT_EQ(refusal(spec, offered), "Invalid setting 'k=" + offered.toStdString() +
                                                  R"(': Invalid value, try "true" or "false")");
    }
}

TEST(BoolSettingSpec, itsDefaultGoesThroughTheRule)
{
    EXPECT_EQ(kv::BoolSettingSpec("k", "yes").default_value(), "true");
    try
    {
        kv::BoolSettingSpec spec{"k", "maybe"};
        FAIL() << "built with a default it refuses";
    }
    catch (const kv::InvalidSettingException& e)
    {
        EXPECT_STREQ(e.what(),
                     R"(Invalid setting 'k=maybe': Invalid value, try "true" or "false")");
    }
}

TEST(CustomSettingSpec, itsDefaultGoesThroughTheInterpreter)
{
    const auto slash = [](const QString& value)
    { return value.isEmpty() || value.endsWith('/') ? value : value + '/'; };
    EXPECT_EQ(kv::CustomSettingSpec("k", "", slash).default_value(), "");
    const kv::CustomSettingSpec spec{"k", "x", slash};
    EXPECT_EQ(spec.default_value(), "x/");
    EXPECT_EQ(spec.accept("y"), "y/");

    const auto refuse = [](const QString& value) -> QString {
        throw kv::InvalidSettingException{"k", value.toStdString(), "never"};
    };
    EXPECT_THROW(kv::CustomSettingSpec("k", "d", refuse), kv::InvalidSettingException);
}

TEST(BasicSettingSpec, keepsWhatItIsGiven)
{
    const kv::BasicSettingSpec spec{"k", ""};
    EXPECT_EQ(spec.key(), "k");
    EXPECT_EQ(spec.default_value(), "");
    EXPECT_EQ(spec.accept(""), "");
    EXPECT_EQ(spec.accept(" Any Text "), " Any Text ");
}

TEST(SettingSpecSet, theFirstSpecOfAKeyStays)
{
    kv::SettingSpec::Set specs;
    specs.insert(std::make_unique<kv::BasicSettingSpec>("a", "first"));
    specs.insert(std::make_unique<kv::BasicSettingSpec>("a", "second"));
    specs.insert(std::make_unique<kv::BasicSettingSpec>("B", "upper"));
    ASSERT_EQ(specs.size(), 2u);
    // Case-sensitive order: upper case sorts first.
    EXPECT_EQ((*specs.begin())->key(), "B");
    EXPECT_EQ((*specs.rbegin())->default_value(), "first");
}
