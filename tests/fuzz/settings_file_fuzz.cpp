// The daemon settings file ("kestroviad.conf", INI) as a damaged disk or a hand edit may leave
// it, read through the persistent handler with the daemon's own keys and rules. Every read either
// refuses the file as a whole (PersistentSettingsException) or answers a value its rule accepts
// (a stored value that breaks the rule is reset to the default); a value read and set again
// reads back as the rule stores it.
#include "fuzz_input.h"
#include "scratch_file.h"

#include <kestrovia/daemon/daemon_settings.h>
#include <kestrovia/settings/persistent_settings_handler.h>
#include <kestrovia/settings/specs/basic_setting_spec.h>
#include <kestrovia/settings/specs/bool_setting_spec.h>
#include <kestrovia/settings/specs/custom_setting_spec.h>
#include <kestrovia/settings/specs/settings_exception.h>

#include <cstdlib>

using namespace kestrovia;

namespace
{
SettingSpec::Set daemon_specs()
{
    SettingSpec::Set specs;
    specs.insert(std::make_unique<BasicSettingSpec>(daemon::bridged_network_key, ""));
    specs.insert(std::make_unique<BoolSettingSpec>(daemon::privileged_mounts_key, "true"));
    specs.insert(
        std::make_unique<CustomSettingSpec>(daemon::driver_key, "hcs", daemon::interpret_driver));
    specs.insert(std::make_unique<CustomSettingSpec>(daemon::passphrase_key, "",
                                                     daemon::interpret_passphrase));
    specs.insert(
        std::make_unique<CustomSettingSpec>(daemon::mirror_key, "", daemon::interpret_mirror));
    return specs;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto file = fuzz::scratch() / "kestroviad.conf";
    fuzz::write_file(file, fuzz::text_of(data, size));
    PersistentSettingsHandler handler{QString::fromStdString(file.string()), daemon_specs()};
    static const auto rules = daemon_specs();

    for (const auto& rule : rules)
    {
        const auto key = rule->key();
        try
        {
            const auto value = handler.get(key);
            const auto stored = rule->accept(value);
            handler.set(key, value);
            // The passphrase is kept as the digest of what is set: the digest read comes back
            // as its own digest.
            if (handler.get(key) != stored)
                std::abort();
        }
        catch (const PersistentSettingsException&)
        {
            // The file as a whole does not read: every key says so.
        }
    }
    return 0;
}
