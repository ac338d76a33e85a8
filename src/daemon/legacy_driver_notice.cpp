/*
 * Builds the text that tells users of a deprecated driver how to move on: legacy_driver_notice_for
 * maps the driver setting to a display name and a kind of advice, and format_legacy_driver_notice
 * puts the text together.
 */
#include "legacy_driver_notice.h"

#include <fmt/format.h>

namespace kestrovia
{
namespace
{
// The title is for reading, while the name is what the user types as the value of local.driver.
constexpr auto new_driver_title = "Host Compute System (HCS)";
constexpr auto new_driver_name = "hcs";
} // namespace

std::string format_legacy_driver_notice(const std::string& display_name, bool hyperv)
{
    const auto header = fmt::format(
        "*** Warning! The {} driver is deprecated and will be removed in an upcoming release. ***",
        display_name);
    // Both texts take the title as {0} and the name as {1}; swapped, the suggested command would
    // set the driver to the title.
    const auto body =
        hyperv ? fmt::format("When you are ready to have your instances migrated, please stop them "
                             "(kestrovia stop --all) and switch to the new {0} driver (kestrovia "
                             "set local.driver={1}).",
                             new_driver_title, new_driver_name)
               : fmt::format("We recommend switching to the new {0} driver as soon as possible "
                             "(kestrovia set local.driver={1}). Your instances will not be "
                             "destroyed but they will be unreachable from the new driver. You can "
                             "switch back to the old driver for now, but you will need to manually "
                             "recreate any instances you want to keep in the next release.",
                             new_driver_title, new_driver_name);
    return fmt::format("{}\n\n{}\n\n", header, body);
}

std::string legacy_driver_notice_for(const std::string& driver)
{
    if (driver == "hyperv")
        return format_legacy_driver_notice("Hyper-V", true);
    if (driver == "virtualbox")
        return format_legacy_driver_notice("VirtualBox", false);
    // The empty text is the signal on which send_legacy_driver_warning returns without writing a
    // reply.
    return {};
}
} // namespace kestrovia
