// The screens of the window, one line each: a screen that exists replaces its placeholder here.
#include <kestrovia/client/gui/app.h>
#include <kestrovia/client/gui/view_elements.h>

// --- screen headers

namespace kestrovia::gui
{
ScreenTable screen_table()
{
    ScreenTable table;

    // the image catalogue
    table.catalogue = placeholder_screen(QStringLiteral("Catalogue"));

    // the instance table
    table.vms = placeholder_screen(QStringLiteral("Instances"));

    // the settings
    table.settings = placeholder_screen(QStringLiteral("Settings"));

    // help
    table.help = screen<HelpScreen>();

    // the details of one instance
    table.vm_details = placeholder_instance_screen();

    return table;
}
} // namespace kestrovia::gui
