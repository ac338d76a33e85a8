// The message table: number and keyword choices, spelled-out counts, and English everywhere.
#include <kestrovia/client/gui/l10n/app_localizations.h>

#include <gtest/gtest.h>

using namespace kestrovia::gui;

TEST(AppLocalizations, NumberChoicesAndSpelledOutCounts)
{
    const auto& t = l10n();
    EXPECT_EQ(t.beforeQuitMessage(1, t.spelledOut(1)),
              "There is one running instance. Do you want to stop it?");
    EXPECT_EQ(t.beforeQuitMessage(3, t.spelledOut(3)),
              "There are three running instances. Do you want to stop them?");
    EXPECT_EQ(t.beforeQuitMessage(12, t.spelledOut(12)),
              "There are 12 running instances. Do you want to stop them?");
    EXPECT_EQ(t.spelledOut(0), "zero");
    EXPECT_EQ(t.spelledOut(9), "nine");
    EXPECT_EQ(t.spelledOut(10), "10");
    EXPECT_EQ(t.vmTableZonesUnavailableLabel(1, 3), "1 out of 3 zones is unavailable");
    EXPECT_EQ(t.vmTableZonesUnavailableLabel(2, 3), "2 out of 3 zones are unavailable");
    EXPECT_EQ(t.bulkActionInstanceCount(0), "0 instances");
    EXPECT_EQ(t.bulkActionInstanceCount(1), "1 instance");
    EXPECT_EQ(t.vmTableZonesMakeUnavailablePopupContent(1, "zone1"),
              "There is an instance in this zone that is not stopped. When zone1 becomes "
              "unavailable, it will be forced-stopped and you may lose data.");
    EXPECT_EQ(t.vmTableZonesMakeUnavailablePopupContent(2, "zone1"),
              "There are 2 instances in this zone that are not stopped. When zone1 becomes "
              "unavailable, they will be forced-stopped and you may lose data.");
    EXPECT_EQ(t.deleteInstanceTitle(2), "Delete instances");
}

TEST(AppLocalizations, KeywordChoicesFallBackToEmpty)
{
    const auto& t = l10n();
    EXPECT_EQ(t.vmActionLabel("start"), "Start");
    EXPECT_EQ(t.vmActionContinuousTense("purge"), "Purging");
    EXPECT_EQ(t.vmActionPastTense("edit"), "Edited");
    EXPECT_EQ(t.vmActionLabel("fly"), "");
    EXPECT_EQ(t.vmStatusLabel("delayed_shutdown"), "Delayed shutdown");
    EXPECT_EQ(t.vmStatusLabel("sleeping"), "");
    EXPECT_EQ(t.launchDownloadingImage("42"), "Downloading image 42%");
    EXPECT_EQ(t.launchInProgress("web"), "Launching web\n");
}

TEST(AppLocalizations, OnlyEnglishIsSupportedAndOtherLocalesGetEnglish)
{
    EXPECT_TRUE(is_supported_locale(QLocale{QLocale::English, QLocale::UnitedKingdom}));
    EXPECT_FALSE(is_supported_locale(QLocale{QLocale::German, QLocale::Germany}));
    EXPECT_EQ(lookup_app_localizations(QLocale{QLocale::English})->localeName(), "en");
    EXPECT_THROW(lookup_app_localizations(QLocale{QLocale::German}), std::invalid_argument);
    EXPECT_EQ(normalized_language_code("iw"), "he");
    EXPECT_EQ(normalized_language_code("IN"), "id");
    EXPECT_EQ(normalized_language_code("mo"), "ro");

    QLocale::setDefault(QLocale{QLocale::German, QLocale::Germany});
    EXPECT_EQ(system_app_localizations()->trayToggleWindow(), "Toggle window");
    QLocale::setDefault(QLocale::c());
}
