// quellan: the energy manager daemon.
//
//   STATE_DIRECTORY=/var/lib/evse/quellan quellan
//
// Keeps its settings in STATE_DIRECTORY (modbus_nmstate.db,
// external_meters.json), serves com.kovanta.quellan on the system bus and
// runs, as the setting Mode says, the Modbus TCP server for a HEMS (0 off,
// 1 HEMS) or dynamic load management from an external smart meter (2).
// Without STATE_DIRECTORY it exits with 1 at once; a fatal error exits
// with 1; SIGINT and SIGTERM stop it with 0. QUELLAN_LOG=stderr sends the
// log to standard error instead of the journal; WALLBOX_LOG_LEVEL sets its
// threshold (info by default). QUELLAN_PASS_PAUSE_MS (1 to 2000) shortens
// the 2 s pause between two passes of the mode loop for tests (only in a
// build with tests).
#include "app/Daemon.hpp"
#include "framework/Logger.hpp"
#include "nmstate/QuellanState.hpp"

#include <cstdlib>

int main()
{
    // Each record names the code that logs: source below the tree, line,
    // function.
    framework::startLogging(framework::JournalFields::callSite(), "QUELLAN_LOG");
    WALLBOX_LOG(LOG_INFO, "Quellan");
    const char* directory = std::getenv("STATE_DIRECTORY");
    if (directory == nullptr || *directory == '\0') {
        WALLBOX_LOG(LOG_ERR, "STATE_DIRECTORY is not found!");
        return 1;
    }
    WALLBOX_LOG(LOG_INFO, "STATE_DIRECTORY=%s", directory);
    nmstate::setStateDirectory(directory);
    WALLBOX_LOG(LOG_INFO, "SET STATE_DIRECTORY=%s", nmstate::stateDirectory().c_str());
    return app::runDaemon();
}
