// The daemon program: its entry with the three modes ("/install", "/svc" under the service
// manager, a foreground run otherwise) and the run from configuration to "Goodbye!".
#pragma once

#include <string>
#include <vector>

namespace kestrovia
{
// The program's entry: returns its exit code. A standard exception that escapes a mode is printed
// as "error: <message>" and gives 1.
int daemon_main(int argc, char* argv[]);

// Runs the daemon until its event loop ends and returns the loop's code: 0 when asked to stop
// (SIGINT or SIGTERM, and SIGHUP in the foreground), 42 when the daemon settings file changed.
// Outside the foreground the service manager hears when the daemon is ready and when it stops.
// With `restart_arguments`, a daemon whose settings changed and that no service manager
// supervises runs its program again with them as soon as its instances are saved, and does not
// return. A stop that cannot finish in time (calls or operations under way past the limit,
// workers still busy after the instances are saved) ends the process at once with the code.
int run_daemon(int argc, char* argv[], bool foreground,
               const std::vector<std::string>* restart_arguments = nullptr);
} // namespace kestrovia
