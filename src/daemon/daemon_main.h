// The daemon program: its entry with the three modes ("/install", "/svc" under the service
// manager, a foreground run otherwise) and the run from configuration to "Goodbye!".
#pragma once

namespace kestrovia
{
// The program's entry: returns its exit code. A standard exception that escapes a mode is printed
// as "error: <message>" and gives 1.
int daemon_main(int argc, char* argv[]);

// Runs the daemon until its event loop ends and returns the loop's code: 0 when asked to stop
// (SIGINT or SIGTERM, and SIGHUP in the foreground), 42 when the daemon settings file changed.
// Outside the foreground the service manager hears when the daemon is ready and when it stops.
int run_daemon(int argc, char* argv[], bool foreground);
} // namespace kestrovia
