#pragma once

// The life of the lumend process: start-up, the main loop, shutdown.

#include <string>

namespace charging {

// Builds the daemon's objects, reads the topology and the line voltage
// from tessard once, serves com.kovanta.lumend, evaluates the profiles
// once a second and tears everything down when the main loop ends.
// `programPath` is argv[0] (for the fallback state directory).
//
// Start-up, in order: "Charging Daemon started ..."; state directory;
// tessard client; configuration store; number of power boards and line
// voltage; profile manager; scheduler. A second instance, which finds the
// name owned, ends here with 0 ("Another process owns com.kovanta.lumend:
// exiting") before it touches the files or the boards. Then SIGINT/SIGTERM
// through GLib's unix signal source (handled once the loop runs); the
// wallbox state clients (one per board, connector 1); the manager's
// initialisation (profiles.json, replay of every board's session and
// transaction); only then the D-Bus service, which requests the name, so
// no call is served before the stored state is loaded. Once the name is
// ours the scheduler starts; the main loop runs until a signal, the loss of
// the name or of the bus, or a failed registration.
//
// Shutdown: the scheduler is stopped (after its running evaluation),
// "Charging Daemon exiting ...", the D-Bus service goes (it answers the
// calls still on its call worker, then gives up the name), then the other
// handles. Returns 0 at every orderly end, 1 when the objects could
// not be registered (logged at priority 2). Whatever a start-up step
// throws passes to the caller, which logs it at priority 2 and exits 1.
int runLumend(const std::string& programPath);

}  // namespace charging
