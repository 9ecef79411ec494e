#pragma once

namespace app {

// The daemon after its state directory is set (nmstate::setStateDirectory):
// the D-Bus server (state object, proxies, bus name com.kovanta.quellan) with
// its main loop on a thread of its own, then the mode loop on the calling
// thread until SIGINT or SIGTERM, which end the present pass. Returns 0 after
// such a signal, 1 after a fatal error (logged as "Fatal error in main(): %s"
// at priority 3), with the D-Bus thread stopped and joined either way.
int runDaemon();

}  // namespace app
