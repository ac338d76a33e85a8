/*
 * Supplies the English text of the user interface and decides which text object a locale gets.
 * Methods with arguments join them to fixed pieces, choosing words that depend on a number or a
 * key on the spot. l10n() hands out one shared English object, while lookup_app_localizations()
 * returns a new one that the caller owns and system_app_localizations() wraps it with a fallback.
 * The locale test goes through is_supported_locale(), which compares the language after
 * normalized_language_code() has cleaned it up.
 */
#include <kestrovia/client/gui/l10n/app_localizations.h>

#include <initializer_list>
#include <map>
#include <stdexcept>
#include <utility>

namespace kestrovia::gui
{
using namespace Qt::Literals::StringLiterals;

namespace
{
// A keyword choice: the case of `key`, or the fallback ("other").
QString keyword(const QString& key, std::initializer_list<std::pair<QString, QString>> cases,
                const QString& other = {})
{
    // The comparison is exact, so keys must arrive in the spelling and letter case of the list.
    // The first match wins; without one the result is the fallback, which is a null string unless
    // the caller passes its own.
    for (const auto& [name, text] : cases)
        if (name == key)
            return text;
    return other;
}
} // namespace

// Turns the number into decimal digits and leaves the wording to the language's spellOutNumber().
// In English 7 becomes "seven" and 12 stays "12".
QString AppLocalizations::spelledOut(long long number) const
{
    return spellOutNumber(QString::number(number));
}

QString AppLocalizationsEn::localeName() const
{
    return u"en"_s;
}

// The singular is used for exactly 1; 0 takes the plural, as in the other methods here that choose
// by a count.
QString AppLocalizationsEn::deleteInstanceTitle(int count) const
{
    return count == 1 ? u"Delete instance"_s : u"Delete instances"_s;
}

QString AppLocalizationsEn::deleteInstanceBody(int count) const
{
    return count == 1 ? u"You can't recover this instance."_s
                      : u"You can't recover these instances."_s;
}

// The error is appended as it stands, with no escaping and no placeholder expansion, so a percent
// sign or markup inside it reaches the caller unchanged.
QString AppLocalizationsEn::virtualizationDriverError(const QString& error) const
{
    return u"Failed to set driver: "_s + error;
}

QString AppLocalizationsEn::updateAvailableTitle(const QString& version) const
{
    return u"Kestrovia "_s + version + u" is available"_s;
}

// Keys are the lower-case action names, and an unknown action gives an empty label instead of an
// error. The same eight keys appear in vmActionContinuousTense() and vmActionPastTense(), so a new
// action has to be added to all three or its text goes blank in some places.
QString AppLocalizationsEn::vmActionLabel(const QString& action) const
{
    return keyword(action, {{u"start"_s, u"Start"_s},
                            {u"stop"_s, u"Stop"_s},
                            {u"suspend"_s, u"Suspend"_s},
                            {u"restart"_s, u"Restart"_s},
                            {u"delete"_s, u"Delete"_s},
                            {u"recover"_s, u"Recover"_s},
                            {u"purge"_s, u"Purge"_s},
                            {u"edit"_s, u"Edit"_s}});
}

// The form for an action under way: "stop" gives "Stopping". It can open a sentence built by
// bulkActionMessage(), as the capital suits that position.
QString AppLocalizationsEn::vmActionContinuousTense(const QString& action) const
{
    return keyword(action, {{u"start"_s, u"Starting"_s},
                            {u"stop"_s, u"Stopping"_s},
                            {u"suspend"_s, u"Suspending"_s},
                            {u"restart"_s, u"Restarting"_s},
                            {u"delete"_s, u"Deleting"_s},
                            {u"recover"_s, u"Recovering"_s},
                            {u"purge"_s, u"Purging"_s},
                            {u"edit"_s, u"Editing"_s}});
}

// The form for a finished action: "stop" gives "Stopped".
QString AppLocalizationsEn::vmActionPastTense(const QString& action) const
{
    return keyword(action, {{u"start"_s, u"Started"_s},
                            {u"stop"_s, u"Stopped"_s},
                            {u"suspend"_s, u"Suspended"_s},
                            {u"restart"_s, u"Restarted"_s},
                            {u"delete"_s, u"Deleted"_s},
                            {u"recover"_s, u"Recovered"_s},
                            {u"purge"_s, u"Purged"_s},
                            {u"edit"_s, u"Edited"_s}});
}

// Status keys use underscores where the label has a space, as in "delayed_shutdown" for "Delayed
// shutdown". A status missing from this list shows as empty text, so new states need a case here.
QString AppLocalizationsEn::vmStatusLabel(const QString& status) const
{
    return keyword(status, {{u"running"_s, u"Running"_s},
                            {u"stopped"_s, u"Stopped"_s},
                            {u"suspended"_s, u"Suspended"_s},
                            {u"restarting"_s, u"Restarting"_s},
                            {u"starting"_s, u"Starting"_s},
                            {u"suspending"_s, u"Suspending"_s},
                            {u"deleted"_s, u"Deleted"_s},
                            {u"delayed_shutdown"_s, u"Delayed shutdown"_s},
                            {u"launching"_s, u"Launching"_s},
                            {u"unavailable"_s, u"Unavailable"_s}});
}

QString AppLocalizationsEn::catalogueLoadError(const QString& error) const
{
    return u"Failed to retrieve images: "_s + error;
}

QString AppLocalizationsEn::imageCardLogoSemantics(const QString& name) const
{
    return name + u" logo"_s;
}

QString AppLocalizationsEn::zoneDropdownSelectedZoneUnavailableError(const QString& zone) const
{
    return zone + u" is unavailable"_s;
}

// The text ends in a line break, so whatever is appended to it starts on a line of its own.
// launchSuccessTitle() does the same.
QString AppLocalizationsEn::launchInProgress(const QString& name) const
{
    return u"Launching "_s + name + u"\n"_s;
}

QString AppLocalizationsEn::launchSuccessTitle(const QString& name) const
{
    return name + u" is up and running\n"_s;
}

// The percent sign is added here, so the argument is the bare number as text: "42" gives
// "Downloading image 42%".
QString AppLocalizationsEn::launchDownloadingImage(const QString& percent) const
{
    return u"Downloading image "_s + percent + u"%"_s;
}

QString AppLocalizationsEn::generalAutostartError(const QString& error) const
{
    return u"Failed to set autostart: "_s + error;
}

QString AppLocalizationsEn::usagePrivilegedMountsError(const QString& error) const
{
    return u"Failed to set privileged mounts: "_s + error;
}

QString AppLocalizationsEn::usagePassphraseError(const QString& error) const
{
    return u"Failed to set passphrase: "_s + error;
}

// The number is shown as given, with no offset: 1 gives "Shell 1".
QString AppLocalizationsEn::terminalTabTitle(int number) const
{
    return u"Shell "_s + QString::number(number);
}

QString AppLocalizationsEn::bridgeFailedNetwork(const QString& error) const
{
    return u"Failed to set bridged network: "_s + error;
}

QString AppLocalizationsEn::localNotificationUpdateBody(const QString& version) const
{
    return u"Version "_s + version + u" is available. Click to upgrade now."_s;
}

// Both parts must already be in display form, since only a space is put between them: "Stopping"
// and "2 instances" give "Stopping 2 instances".
QString AppLocalizationsEn::bulkActionMessage(const QString& action, const QString& subject) const
{
    return action + u" "_s + subject;
}

// The action follows "Failed to", so it reads properly as a lower-case base verb: "stop", "2
// instances" and "timed out" give "Failed to stop 2 instances: timed out". The labels from
// vmActionLabel() start with a capital and would show it in mid-sentence.
QString AppLocalizationsEn::bulkActionError(const QString& action, const QString& subject,
                                            const QString& error) const
{
    return u"Failed to "_s + action + u" "_s + subject + u": "_s + error;
}

// For example 1 gives "1 instance", while 0 gives "0 instances".
QString AppLocalizationsEn::bulkActionInstanceCount(int count) const
{
    return count == 1 ? u"1 instance"_s : QString::number(count) + u" instances"_s;
}

// Builds on bulkActionInstanceCount() so the noun agrees in both texts: 3 gives "all of 3
// instances".
QString AppLocalizationsEn::bulkActionAllInstances(int count) const
{
    return u"all of "_s + bulkActionInstanceCount(count);
}

// The verb follows the number of unavailable zones, not the total: 1 of 3 gives "1 out of 3 zones
// is unavailable", 2 of 3 gives "2 out of 3 zones are unavailable".
QString AppLocalizationsEn::vmTableZonesUnavailableLabel(int unavailable, int total) const
{
    return QString::number(unavailable) + u" out of "_s + QString::number(total) + u" zones "_s +
           (unavailable == 1 ? u"is"_s : u"are"_s) + u" unavailable"_s;
}

QString AppLocalizationsEn::vmTableZonesRunningInstanceCount(int count) const
{
    return QString::number(count) + u" running "_s + (count == 1 ? u"instance"_s : u"instances"_s);
}

QString AppLocalizationsEn::vmTableZonesMakeUnavailablePopupTitle(const QString& zone) const
{
    return u"Make "_s + zone + u" unavailable"_s;
}

// The count picks the noun but is not itself shown: 3 gives "Force-stop instances".
QString AppLocalizationsEn::vmTableZonesMakeUnavailablePopupAction(int count) const
{
    return u"Force-stop "_s + (count == 1 ? u"instance"_s : u"instances"_s);
}

// The count steers both sentences, the first through "an instance" or the number, the second
// through "it" or "they". With 3 the text opens "There are 3 instances in this zone that are not
// stopped".
QString AppLocalizationsEn::vmTableZonesMakeUnavailablePopupContent(int count,
                                                                    const QString& zone) const
{
    // The brackets around each choice matter: + binds tighter than ?:, so without them the rest of
    // the text would join the plural branch alone and a count of 1 would lose the warning about
    // data loss.
    return (count == 1 ? u"There is an instance in this zone that is not stopped"_s
                       : u"There are "_s + QString::number(count) +
                             u" instances in this zone that are not stopped"_s) +
           u". When "_s + zone + u" becomes unavailable, "_s + (count == 1 ? u"it"_s : u"they"_s) +
           u" will be forced-stopped and you may lose data."_s;
}

QString AppLocalizationsEn::launchFormEnableZoneSuccess(const QString& zone) const
{
    return zone + u" enabled"_s;
}

QString AppLocalizationsEn::mountNotificationLoading(const QString& target) const
{
    return u"Mounting "_s + target;
}

QString AppLocalizationsEn::mountNotificationError(const QString& target,
                                                   const QString& error) const
{
    return u"Failed to mount "_s + target + u": "_s + error;
}

QString AppLocalizationsEn::mountNotificationSuccess(const QString& target) const
{
    return u"Mounted "_s + target;
}

// A tail for a question that the caller begins, hence the leading space: "primary" gives " from
// primary?".
QString AppLocalizationsEn::mountDeleteBodySuffix(const QString& instance) const
{
    return u" from "_s + instance + u"?"_s;
}

// The path is set in single quotes, as in the two methods after it, which keeps its ends visible
// when it contains spaces.
QString AppLocalizationsEn::unmountNotificationLoading(const QString& path,
                                                       const QString& instance) const
{
    return u"Unmounting '"_s + path + u"' from "_s + instance;
}

QString AppLocalizationsEn::unmountNotificationError(const QString& path, const QString& instance,
                                                     const QString& error) const
{
    return u"Failed to unmount '"_s + path + u"' from "_s + instance + u": "_s + error;
}

QString AppLocalizationsEn::unmountNotificationSuccess(const QString& path,
                                                       const QString& instance) const
{
    return u"Unmounted '"_s + path + u"' from "_s + instance;
}

// The value is text and nothing is added after it, so a unit has to be part of it. The same holds
// for the memory and disk displays below.
QString AppLocalizationsEn::resourcesCpusDisplay(const QString& value) const
{
    return u"CPUs "_s + value;
}

QString AppLocalizationsEn::resourcesMemoryDisplay(const QString& value) const
{
    return u"Memory "_s + value;
}

QString AppLocalizationsEn::resourcesDiskDisplay(const QString& value) const
{
    return u"Disk "_s + value;
}

QString AppLocalizationsEn::resourcesFailedCpus(const QString& error) const
{
    return u"Failed to set CPUs: "_s + error;
}

QString AppLocalizationsEn::resourcesFailedMemory(const QString& error) const
{
    return u"Failed to set memory size: "_s + error;
}

QString AppLocalizationsEn::resourcesFailedDisk(const QString& error) const
{
    return u"Failed to set disk size: "_s + error;
}

QString AppLocalizationsEn::memorySliderOverProvisioning(const QString& amount) const
{
    return u"Over-provisioning of "_s + amount;
}

// The count chooses the sentence, while spelledCount is what the plural shows; both must describe
// the same number. 4 with "four" gives "There are four running instances. Do you want to stop
// them?", and with 1 the spelled text is ignored. Here the tail belongs to the plural branch, as
// the singular is a whole sentence of its own.
QString AppLocalizationsEn::beforeQuitMessage(int count, const QString& spelledCount) const
{
    return count == 1 ? u"There is one running instance. Do you want to stop it?"_s
                      : u"There are "_s + spelledCount +
                            u" running instances. Do you want to stop them?"_s;
}

// Covers the digits 0 to 9 by their exact text. Everything else comes back unchanged through the
// fallback, so "12" stays "12" and no number ends up blank.
QString AppLocalizationsEn::spellOutNumber(const QString& number) const
{
    return keyword(number,
                   {{u"0"_s, u"zero"_s},
                    {u"1"_s, u"one"_s},
                    {u"2"_s, u"two"_s},
                    {u"3"_s, u"three"_s},
                    {u"4"_s, u"four"_s},
                    {u"5"_s, u"five"_s},
                    {u"6"_s, u"six"_s},
                    {u"7"_s, u"seven"_s},
                    {u"8"_s, u"eight"_s},
                    {u"9"_s, u"nine"_s}},
                   number);
}

QString AppLocalizationsEn::trayKestroviaVersion(const QString& version) const
{
    return u"kestrovia version: "_s + version;
}

QString AppLocalizationsEn::trayKestroviadVersion(const QString& version) const
{
    return u"kestroviad version: "_s + version;
}

QString AppLocalizationsEn::trayToggleWindow() const
{
    return u"Toggle window"_s;
}

QString AppLocalizationsEn::trayAbout() const
{
    return u"About"_s;
}

QString AppLocalizationsEn::trayQuit() const
{
    return u"Quit"_s;
}

QString AppLocalizationsEn::trayOpenInKestrovia() const
{
    return u"Open in Kestrovia"_s;
}

QString AppLocalizationsEn::trayFailedRetrievingInstanceData() const
{
    return u"Failed retrieving instance data"_s;
}

QString AppLocalizationsEn::copyright() const
{
    return u"Copyright (C) The Kestrovia developers"_s;
}

QString AppLocalizationsEn::quitDuringMigrationTitle() const
{
    return u"Quit during migration?"_s;
}

// This tells the user what quitting does to a running migration: it stops after the current
// instance and the driver stays switched. If the migration's behaviour changes, this wording has
// to change with it.
QString AppLocalizationsEn::quitDuringMigrationBody() const
{
    return u"Instances are being migrated to Host Compute System (HCS). Quitting now stops the migration after the current instance: the driver is still switched, but the remaining instances are not migrated."_s;
}

QString AppLocalizationsEn::quitAnyway() const
{
    return u"Quit anyway"_s;
}

QString AppLocalizationsEn::keepMigrating() const
{
    return u"Keep migrating"_s;
}

QString AppLocalizationsEn::beforeQuitTitle() const
{
    return u"Stop running instances?"_s;
}

QString AppLocalizationsEn::doNotAskAgain() const
{
    return u"Do not ask me again"_s;
}

QString AppLocalizationsEn::stopInstances() const
{
    return u"Stop instances"_s;
}

QString AppLocalizationsEn::leaveInstancesRunning() const
{
    return u"Leave instances running"_s;
}

QString AppLocalizationsEn::stoppingAllInstances() const
{
    return u"Stopping all instances"_s;
}

QString AppLocalizationsEn::stoppedAllInstances() const
{
    return u"Stopped all instances"_s;
}

// Ends with a colon and a space so the reason can be appended directly. Unlike the other failure
// texts, it takes no error argument, and shown alone it would look cut off.
QString AppLocalizationsEn::failedToStopAllInstances() const
{
    return u"Failed to stop all instances: "_s;
}

QString AppLocalizationsEn::deprecatedDriver() const
{
    return u"Your current driver is deprecated."_s;
}

QString AppLocalizationsEn::learnMore() const
{
    return u"Learn more"_s;
}

QString AppLocalizationsEn::goToInstance() const
{
    return u"Go to instance"_s;
}

QString AppLocalizationsEn::youCanStartUsingItNow() const
{
    return u"You can start using it now"_s;
}

QString AppLocalizationsEn::verifyingImage() const
{
    return u"Verifying image"_s;
}

QString AppLocalizationsEn::cancel() const
{
    return u"Cancel"_s;
}

QString AppLocalizationsEn::migratingInstances() const
{
    return u"Migrating instances to Host Compute System (HCS)"_s;
}

QString AppLocalizationsEn::switchedToHcs() const
{
    return u"Switched to Host Compute System (HCS)"_s;
}

// The counterpart of switchedToHcs() for a switch that left some instances behind; in both cases
// the text says the driver change itself went through.
QString AppLocalizationsEn::switchedToHcsPartly() const
{
    return u"Switched to Host Compute System (HCS), but not every instance was migrated"_s;
}

QString AppLocalizationsEn::upgradeNow() const
{
    return u"Upgrade now"_s;
}

QString AppLocalizationsEn::updateNotificationTitle() const
{
    return u"Kestrovia Update Available"_s;
}

QString AppLocalizationsEn::sidebarCatalogue() const
{
    return u"Catalogue"_s;
}

QString AppLocalizationsEn::sidebarInstances() const
{
    return u"Instances"_s;
}

QString AppLocalizationsEn::sidebarHelp() const
{
    return u"Help"_s;
}

QString AppLocalizationsEn::sidebarSettings() const
{
    return u"Settings"_s;
}

QString AppLocalizationsEn::waitingForDaemon() const
{
    return u"Waiting for daemon..."_s;
}

QString AppLocalizationsEn::fatalError() const
{
    return u"Fatal Error"_s;
}

QString AppLocalizationsEn::failedToLoadLibrary() const
{
    return u"Failed to load libclientbridge library"_s;
}

QString AppLocalizationsEn::exitApplication() const
{
    return u"Exit Application"_s;
}

QString AppLocalizationsEn::copyErrorMessage() const
{
    return u"Copy error message"_s;
}

QString AppLocalizationsEn::copiedExclamation() const
{
    return u"Copied!"_s;
}

QString AppLocalizationsEn::clickToCopy() const
{
    return u"Click to copy"_s;
}

// Differs from copiedExclamation() by the missing exclamation mark; the two are separate texts, so
// a change to one leaves the other as it is.
QString AppLocalizationsEn::copied() const
{
    return u"Copied"_s;
}

// Same word as sidebarHelp(), but kept apart from it, so both need editing if the name of the page
// changes.
QString AppLocalizationsEn::helpTitle() const
{
    return u"Help"_s;
}

QString AppLocalizationsEn::helpBody() const
{
    return u"View tutorials, how-to guides, and references in our extensive Kestrovia Documentation site."_s;
}

QString AppLocalizationsEn::viewDocumentation() const
{
    return u"View documentation"_s;
}

// Maps an outdated language code to its present one, ignoring letter case: "IW" gives "he", and
// "EN", which is not in the table, gives "en". No replacement is itself a key, so a single lookup
// is enough and repeating the call changes nothing; new entries should keep that so.
QString normalized_language_code(const QString& code)
{
    // The deprecated codes of the IANA language subtag registry and their preferred values.
    static const std::map<QString, QString> preferred{
        {u"in"_s, u"id"_s},   {u"iw"_s, u"he"_s},   {u"ji"_s, u"yi"_s},   {u"jw"_s, u"jv"_s},
        {u"mo"_s, u"ro"_s},   {u"aam"_s, u"aas"_s}, {u"adp"_s, u"dz"_s},  {u"aue"_s, u"ktz"_s},
        {u"ayx"_s, u"nun"_s}, {u"bjd"_s, u"drl"_s}, {u"ccq"_s, u"rki"_s}, {u"cjr"_s, u"mom"_s},
        {u"cka"_s, u"cmr"_s}, {u"cmk"_s, u"xch"_s}, {u"drh"_s, u"khk"_s}, {u"drw"_s, u"prs"_s},
        {u"gav"_s, u"dev"_s}, {u"hrr"_s, u"jal"_s}, {u"ibi"_s, u"opa"_s}, {u"kgh"_s, u"kml"_s},
        {u"lcq"_s, u"ppr"_s}, {u"mst"_s, u"mry"_s}, {u"myt"_s, u"mry"_s}, {u"sca"_s, u"hle"_s},
        {u"tie"_s, u"ras"_s}, {u"tkk"_s, u"twm"_s}, {u"tlw"_s, u"weo"_s}, {u"tnf"_s, u"prs"_s},
        {u"ybd"_s, u"rki"_s}, {u"yma"_s, u"lrr"_s}};
    const auto lower = code.toLower();
    if (const auto found = preferred.find(lower); found != preferred.end())
        return found->second;
    return lower;
}

// Looks at the language and ignores the territory: "en_US" and "en_GB" both pass, "de_DE" does
// not.
bool is_supported_locale(const QLocale& locale)
{
    const auto name = locale.name();
    // When the name has no underscore, indexOf() gives -1 and left() then returns the whole
    // string. The "C" locale is therefore compared as "c" and is not supported.
    return normalized_language_code(name.left(name.indexOf(u'_'))) == u"en"_s;
}

// Never returns null: an unsupported locale raises std::invalid_argument, which
// system_app_localizations() depends on for its fallback. Supporting another language means
// extending both this choice and is_supported_locale(), or the new locale would get the English
// object or the exception.
std::unique_ptr<AppLocalizations> lookup_app_localizations(const QLocale& locale)
{
    if (is_supported_locale(locale))
        return std::make_unique<AppLocalizationsEn>();
    throw std::invalid_argument{"AppLocalizations.delegate failed to load unsupported locale \"" +
                                locale.name().toStdString() +
                                "\". This is likely an issue with the localizations generation "
                                "tool."};
}

std::unique_ptr<AppLocalizations> system_app_localizations()
{
    try
    {
        return lookup_app_localizations(QLocale::system());
    }
    catch (const std::invalid_argument&)
    {
        // A system set to "de_DE" ends up here. The English locale passes is_supported_locale(),
        // so this second lookup does not throw the same exception again.
        return lookup_app_localizations(QLocale{QLocale::English});
    }
}

// Gives English whatever the system locale is, without going through the lookup above. The object
// is built on the first call, which C++ makes safe across threads, and lives until static objects
// are destroyed at exit; callers may keep the reference but must not delete it.
const AppLocalizations& l10n()
{
    static const AppLocalizationsEn english;
    return english;
}
} // namespace kestrovia::gui
