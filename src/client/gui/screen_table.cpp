// The screens of the window, one line each: a screen that exists replaces its placeholder here.
#include <kestrovia/client/gui/app.h>
#include <kestrovia/client/gui/view_elements.h>

// --- screen headers
#include <kestrovia/client/gui/screens/catalogue/catalogue_screen.h>
#include <kestrovia/client/gui/screens/details/vm_details_screen.h>
#include <kestrovia/client/gui/screens/instances/vm_table_screen.h>
#include <kestrovia/client/gui/screens/settings/settings_screen.h>

namespace kestrovia::gui
{
ScreenTable screen_table()
{
    ScreenTable table;

    // the image catalogue
    table.catalogue = screen<CatalogueScreen>();

    // the instance table
    table.vms = screen<VmTableScreen>();

    // the settings
    table.settings = screen<SettingsScreen>();

    // help
    table.help = screen<HelpScreen>();

    // the details of one instance
    table.vm_details = instance_screen<VmDetailsScreen>();

    return table;
}
} // namespace kestrovia::gui
