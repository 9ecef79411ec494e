#pragma once

namespace app {

// The daemon after its state directory is set (nmstate::setStateDirectory):
// the D-Bus server (state object, proxies, bus name com.kovanta.quellan) with
// its main loop on a thread of its own, then the mode loop on the calling
// thread until SIGINT or SIGTERM, which end the present pass. Returns 0 after
// such a signal, 1 after a fatal error (logged as "Fatal error in main(): %s"
// at priority 3), with the D-Bus thread stopped and joined either way.
// In a build with tests (WALLBOX_TEST_BUILD), QUELLAN_PASS_PAUSE_MS (1 to
// 2000) shortens the 2 s pause between two passes of the mode loop, so that
// tests do not sit in it; a value that is no such number is logged at
// priority 4 and the pause stays 2 s. The shipped build ignores it.
int runDaemon();

}  // namespace app
