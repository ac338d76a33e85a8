/*
 * Passes the command line to gui_main and returns its result as the exit code.
 */
#include <kestrovia/client/gui/app.h>

int main(int argc, char** argv)
{
    return kestrovia::gui::gui_main(argc, argv);
}
