// The table of every text the GUI shows, looked up by locale. English is the only language;
// screens never hold their own wording.
#pragma once

#include <QLocale>
#include <QString>

#include <memory>

namespace kestrovia::gui
{
// The language-neutral side of the table: a screen asks through a const reference and gets a
// finished QString by value, so wording, word order and plural forms stay with the subclass. The
// texts are pure virtual, so a language that lacks one is an abstract class and cannot be created.
// Adding a text therefore means declaring it here and overriding it in AppLocalizationsEn in the
// same change. Only spelledOut is non-virtual; it reaches the language through spellOutNumber.
class AppLocalizations
{
public:
    // lookup_app_localizations and system_app_localizations hand out tables as unique_ptr to this
    // base, so deletion goes through the base pointer; without a virtual destructor that would be
    // undefined behaviour.
    virtual ~AppLocalizations() = default;

    // The locale name the number rules use ("en").
    virtual QString localeName() const = 0;

    // Texts about a quantity take the bare number rather than a prepared phrase, because languages
    // differ in which counts share a form. The choice between forms for 1 and 3 belongs in the
    // table, not at the call.
    virtual QString deleteInstanceTitle(int count) const = 0;
    virtual QString deleteInstanceBody(int count) const = 0;
    // The texts with a single error parameter have the shape that add_operation, add_error and
    // notify_error of NotificationsNotifier expect for their describing function. Those pass in
    // shown_text of the failure, so the parameter is the bare message and the surrounding sentence
    // comes from here.
    virtual QString virtualizationDriverError(const QString& error) const = 0;
    virtual QString updateAvailableTitle(const QString& version) const = 0;
    // The three action texts take the action as a plain string, so the compiler notices neither a
    // misspelt action nor one the table has no wording for. A new action has to be considered in
    // the label, the continuous and the past form together.
    virtual QString vmActionLabel(const QString& action) const = 0;
    virtual QString vmActionContinuousTense(const QString& action) const = 0;
    virtual QString vmActionPastTense(const QString& action) const = 0;
    // The status is a plain string as well, with no enum behind it that would let the compiler
    // point out an unhandled value.
    virtual QString vmStatusLabel(const QString& status) const = 0;
    virtual QString catalogueLoadError(const QString& error) const = 0;
    virtual QString imageCardLogoSemantics(const QString& name) const = 0;
    // The argument is the zone, not a failure's message. The signature equals that of the error
    // texts, so passing this as an error handler would compile and put the failure's text where
    // the zone's name belongs.
    virtual QString zoneDropdownSelectedZoneUnavailableError(const QString& zone) const = 0;
    virtual QString launchInProgress(const QString& name) const = 0;
    virtual QString launchSuccessTitle(const QString& name) const = 0;
    // The percentage arrives as text, so rounding and number formatting are settled before the
    // call; the table only places it in the sentence.
    virtual QString launchDownloadingImage(const QString& percent) const = 0;
    virtual QString generalAutostartError(const QString& error) const = 0;
    virtual QString usagePrivilegedMountsError(const QString& error) const = 0;
    virtual QString usagePassphraseError(const QString& error) const = 0;
    virtual QString terminalTabTitle(int number) const = 0;
    virtual QString bridgeFailedNetwork(const QString& error) const = 0;
    virtual QString localNotificationUpdateBody(const QString& version) const = 0;
    // The subject is a finished phrase, such as the result of bulkActionInstanceCount, not a raw
    // count. Both parameters are strings, so swapping them compiles and only shows in the wording.
    virtual QString bulkActionMessage(const QString& action, const QString& subject) const = 0;
    // Parameters go action, subject, failure text. For a failed request covering 3 instances the
    // subject comes from bulkActionAllInstances(3), which makes that part of the sentence read
    // "all of 3 instances".
    virtual QString bulkActionError(const QString& action, const QString& subject,
                                    const QString& error) const = 0;
    virtual QString bulkActionInstanceCount(int count) const = 0;
    // The subject of a failure of a request for several instances: the daemon takes them one
    // after another and may have done some before it failed, so the text reads "Failed to ACTION
    // all of N instances: ..." rather than claiming that all N failed.
    virtual QString bulkActionAllInstances(int count) const = 0;
    // Two ints in a row: one zone out of three unavailable is (1, 3), and the compiler accepts (3,
    // 1) just as readily.
    virtual QString vmTableZonesUnavailableLabel(int unavailable, int total) const = 0;
    virtual QString vmTableZonesRunningInstanceCount(int count) const = 0;
    virtual QString vmTableZonesMakeUnavailablePopupTitle(const QString& zone) const = 0;
    virtual QString vmTableZonesMakeUnavailablePopupAction(int count) const = 0;
    virtual QString vmTableZonesMakeUnavailablePopupContent(int count,
                                                            const QString& zone) const = 0;
    virtual QString launchFormEnableZoneSuccess(const QString& zone) const = 0;
    // Loading, error and success correspond to the three texts add_operation takes. Its error
    // function receives only the failure's text, so the target has to be captured by the function
    // that calls mountNotificationError.
    virtual QString mountNotificationLoading(const QString& target) const = 0;
    virtual QString mountNotificationError(const QString& target, const QString& error) const = 0;
    virtual QString mountNotificationSuccess(const QString& target) const = 0;
    virtual QString mountDeleteBodySuffix(const QString& instance) const = 0;
    // The unmount texts keep one order, path before instance, with the error last where there is
    // one. All are strings, so a changed order in one of them would go unnoticed by the compiler.
    virtual QString unmountNotificationLoading(const QString& path,
                                               const QString& instance) const = 0;
    virtual QString unmountNotificationError(const QString& path, const QString& instance,
                                             const QString& error) const = 0;
    virtual QString unmountNotificationSuccess(const QString& path,
                                               const QString& instance) const = 0;
    // The resource values are text too, so any conversion of units or rounding has to be done
    // before these calls.
    virtual QString resourcesCpusDisplay(const QString& value) const = 0;
    virtual QString resourcesMemoryDisplay(const QString& value) const = 0;
    virtual QString resourcesDiskDisplay(const QString& value) const = 0;
    virtual QString resourcesFailedCpus(const QString& error) const = 0;
    virtual QString resourcesFailedMemory(const QString& error) const = 0;
    virtual QString resourcesFailedDisk(const QString& error) const = 0;
    virtual QString memorySliderOverProvisioning(const QString& amount) const = 0;
    // Both arguments stand for the same number, and nothing here checks that they agree. Derive
    // the second from the first: count 3 goes with spelledOut(3), a word, and count 12 with
    // spelledOut(12), which stays "12".
    virtual QString beforeQuitMessage(int count, const QString& spelledCount) const = 0;
    virtual QString spellOutNumber(const QString& number) const = 0;
    // This and the next text differ by one letter in the name and share a signature, so a mix-up
    // compiles and shows one program's version under the other's label.
    virtual QString trayKestroviaVersion(const QString& version) const = 0;
    virtual QString trayKestroviadVersion(const QString& version) const = 0;

    // From here to viewDocumentation the texts take no argument, so their wording cannot depend on
    // a name, a count or an error.
    virtual QString trayToggleWindow() const = 0;
    virtual QString trayAbout() const = 0;
    virtual QString trayQuit() const = 0;
    virtual QString trayOpenInKestrovia() const = 0;
    virtual QString trayFailedRetrievingInstanceData() const = 0;
    virtual QString copyright() const = 0;
    virtual QString quitDuringMigrationTitle() const = 0;
    virtual QString quitDuringMigrationBody() const = 0;
    virtual QString quitAnyway() const = 0;
    virtual QString keepMigrating() const = 0;
    virtual QString beforeQuitTitle() const = 0;
    virtual QString doNotAskAgain() const = 0;
    virtual QString stopInstances() const = 0;
    virtual QString leaveInstancesRunning() const = 0;
    virtual QString stoppingAllInstances() const = 0;
    virtual QString stoppedAllInstances() const = 0;
    // Unlike bulkActionError this has no place for the failure's text. Used as an error
    // description, it needs a wrapper that ignores the message, and the reason is then not shown.
    virtual QString failedToStopAllInstances() const = 0;
    virtual QString deprecatedDriver() const = 0;
    virtual QString learnMore() const = 0;
    virtual QString goToInstance() const = 0;
    virtual QString youCanStartUsingItNow() const = 0;
    virtual QString verifyingImage() const = 0;
    virtual QString cancel() const = 0;
    virtual QString migratingInstances() const = 0;
    virtual QString switchedToHcs() const = 0;
    virtual QString switchedToHcsPartly() const = 0;
    virtual QString upgradeNow() const = 0;
    virtual QString updateNotificationTitle() const = 0;
    virtual QString sidebarCatalogue() const = 0;
    virtual QString sidebarInstances() const = 0;
    virtual QString sidebarHelp() const = 0;
    virtual QString sidebarSettings() const = 0;
    virtual QString waitingForDaemon() const = 0;
    virtual QString fatalError() const = 0;
    virtual QString failedToLoadLibrary() const = 0;
    virtual QString exitApplication() const = 0;
    virtual QString copyErrorMessage() const = 0;
    virtual QString copiedExclamation() const = 0;
    virtual QString clickToCopy() const = 0;
    virtual QString copied() const = 0;
    virtual QString helpTitle() const = 0;
    virtual QString helpBody() const = 0;
    virtual QString viewDocumentation() const = 0;

    // The number's decimal text through spellOutNumber: words for 0 to 9, digits from 10 on.
    QString spelledOut(long long number) const;
};

// The English table has no data members, so separate instances are interchangeable and it does not
// matter which of the lookup functions supplied one. The override markers turn a signature changed
// only in the base into a compile error instead of a silently separate method.
class AppLocalizationsEn final : public AppLocalizations
{
public:
    // Number rules go by this name, not by the QLocale given to the lookup, so a table for another
    // language has to return its own.
    QString localeName() const override;

    // English separates one from every other number: 1 takes the singular, while 0 and 3 take the
    // plural.
    QString deleteInstanceTitle(int count) const override;
    QString deleteInstanceBody(int count) const override;
    QString virtualizationDriverError(const QString& error) const override;
    QString updateAvailableTitle(const QString& version) const override;
    QString vmActionLabel(const QString& action) const override;
    QString vmActionContinuousTense(const QString& action) const override;
    QString vmActionPastTense(const QString& action) const override;
    QString vmStatusLabel(const QString& status) const override;
    QString catalogueLoadError(const QString& error) const override;
    QString imageCardLogoSemantics(const QString& name) const override;
    QString zoneDropdownSelectedZoneUnavailableError(const QString& zone) const override;
    QString launchInProgress(const QString& name) const override;
    QString launchSuccessTitle(const QString& name) const override;
    QString launchDownloadingImage(const QString& percent) const override;
    QString generalAutostartError(const QString& error) const override;
    QString usagePrivilegedMountsError(const QString& error) const override;
    QString usagePassphraseError(const QString& error) const override;
    QString terminalTabTitle(int number) const override;
    QString bridgeFailedNetwork(const QString& error) const override;
    QString localNotificationUpdateBody(const QString& version) const override;
    QString bulkActionMessage(const QString& action, const QString& subject) const override;
    QString bulkActionError(const QString& action, const QString& subject,
                            const QString& error) const override;
    QString bulkActionInstanceCount(int count) const override;
    QString bulkActionAllInstances(int count) const override;
    QString vmTableZonesUnavailableLabel(int unavailable, int total) const override;
    QString vmTableZonesRunningInstanceCount(int count) const override;
    QString vmTableZonesMakeUnavailablePopupTitle(const QString& zone) const override;
    QString vmTableZonesMakeUnavailablePopupAction(int count) const override;
    QString vmTableZonesMakeUnavailablePopupContent(int count, const QString& zone) const override;
    QString launchFormEnableZoneSuccess(const QString& zone) const override;
    QString mountNotificationLoading(const QString& target) const override;
    QString mountNotificationError(const QString& target, const QString& error) const override;
    QString mountNotificationSuccess(const QString& target) const override;
    QString mountDeleteBodySuffix(const QString& instance) const override;
    QString unmountNotificationLoading(const QString& path, const QString& instance) const override;
    QString unmountNotificationError(const QString& path, const QString& instance,
                                     const QString& error) const override;
    QString unmountNotificationSuccess(const QString& path, const QString& instance) const override;
    QString resourcesCpusDisplay(const QString& value) const override;
    QString resourcesMemoryDisplay(const QString& value) const override;
    QString resourcesDiskDisplay(const QString& value) const override;
    QString resourcesFailedCpus(const QString& error) const override;
    QString resourcesFailedMemory(const QString& error) const override;
    QString resourcesFailedDisk(const QString& error) const override;
    QString memorySliderOverProvisioning(const QString& amount) const override;
    QString beforeQuitMessage(int count, const QString& spelledCount) const override;
    // Takes the number already written in decimal. The base's spelledOut(7) turns 7 into "7" and
    // arrives here by virtual dispatch for the word, while "12" keeps its digits.
    QString spellOutNumber(const QString& number) const override;
    QString trayKestroviaVersion(const QString& version) const override;
    QString trayKestroviadVersion(const QString& version) const override;

    QString trayToggleWindow() const override;
    QString trayAbout() const override;
    QString trayQuit() const override;
    QString trayOpenInKestrovia() const override;
    QString trayFailedRetrievingInstanceData() const override;
    QString copyright() const override;
    QString quitDuringMigrationTitle() const override;
    QString quitDuringMigrationBody() const override;
    QString quitAnyway() const override;
    QString keepMigrating() const override;
    QString beforeQuitTitle() const override;
    QString doNotAskAgain() const override;
    QString stopInstances() const override;
    QString leaveInstancesRunning() const override;
    QString stoppingAllInstances() const override;
    QString stoppedAllInstances() const override;
    QString failedToStopAllInstances() const override;
    QString deprecatedDriver() const override;
    QString learnMore() const override;
    QString goToInstance() const override;
    QString youCanStartUsingItNow() const override;
    QString verifyingImage() const override;
    QString cancel() const override;
    QString migratingInstances() const override;
    QString switchedToHcs() const override;
    QString switchedToHcsPartly() const override;
    QString upgradeNow() const override;
    QString updateNotificationTitle() const override;
    QString sidebarCatalogue() const override;
    QString sidebarInstances() const override;
    QString sidebarHelp() const override;
    QString sidebarSettings() const override;
    QString waitingForDaemon() const override;
    QString fatalError() const override;
    QString failedToLoadLibrary() const override;
    QString exitApplication() const override;
    QString copyErrorMessage() const override;
    QString copiedExclamation() const override;
    QString clickToCopy() const override;
    QString copied() const override;
    QString helpTitle() const override;
    QString helpBody() const override;
    QString viewDocumentation() const override;
};

// The language code with deprecated codes replaced by their preferred ones ("iw" reads "he").
QString normalized_language_code(const QString& code);
// Whether the GUI has texts for the locale: only English.
bool is_supported_locale(const QLocale& locale);
// The table for the locale; throws std::invalid_argument naming an unsupported locale.
std::unique_ptr<AppLocalizations> lookup_app_localizations(const QLocale& locale);
// The table for the system's locale, or English when that one is not supported (the texts
// outside the windows, such as the tray's).
std::unique_ptr<AppLocalizations> system_app_localizations();
// The application's table (English); valid for the whole run.
const AppLocalizations& l10n();
} // namespace kestrovia::gui
