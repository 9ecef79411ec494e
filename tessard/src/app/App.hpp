#pragma once

#include "interfaces/Dependencies.hpp"
#include "tessard/src/app/CommandLine.hpp"

#include <memory>

namespace framework {
class UnixSignals;
}
namespace PowerBoardManager {
class PowerBoard;
}
namespace Charging {
class ChargingSignalRouter;
}
namespace bluetoothstatus {
class ConnectionStatus;
}
namespace dbus {
class AuthorisationWithdrawal;
class DBusServices;
class EvseStateObserverSignals;
class Listener;
}  // namespace dbus

namespace tessard {

// The daemon: creates the core (the PowerBoard and the charging signal
// router), brings the board into service, puts the D-Bus side on top of it,
// runs the main loop until SIGINT, SIGTERM or the loss of the bus name, then
// marks the shutdown at the board (com-board flag 7) and takes everything
// down again in the reverse order of its dependencies:
//
//   start:    PowerBoard -> router -> initialize() (waits for the board)
//             -> SIGINT/SIGTERM sources -> Dependencies -> DBusServices
//             -> peer listeners (following the peers' names) -> EVSE state
//             observer signals -> Bluetooth watcher (option) -> main loop
//   shutdown: flag 7 -> Bluetooth watcher -> listeners -> EVSE
//             state observer signals unregistered -> DBusServices (takes its
//             callbacks back from the core) -> router -> PowerBoard -> EVSE
//             state observer signals
//
// Signals are handled from the end of the board's initialisation on,
// through GLib's unix signal source on the main loop's context: a signal
// that comes before the main loop runs ends it as soon as it starts. Before
// that (the board may keep start-up waiting), SIGINT and SIGTERM end the
// process at once.
//
// One App per process, run on the main thread.
class App {
public:
    // `timeScale` (1 to 1000) divides tessard's own periods, see
    // timeScaleFromEnvironment(); `boardTimeScale` (1 to 1000) the board's
    // communication time-out as tessard counts it, see
    // boardTimeScaleFromEnvironment().
    explicit App(Settings settings, unsigned timeScale = 1, unsigned boardTimeScale = 1);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Start-up, main loop and shutdown. Returns the exit status: 0 after a
    // stop by SIGINT or SIGTERM; 1 after a start-up failure (logged at
    // priority 2 with the step that failed), after objects that could not
    // all be registered, and after the loss of the bus name or of the bus.
    int run();

private:
    bool createCore();
    bool initializeCore();
    void startDBus();
    // Runs the main loop; whether it ended by a stop request.
    bool runMainLoop();
    void markShutdown();
    void tearDown();

    const Settings settings_;
    const unsigned timeScale_;
    const unsigned boardTimeScale_;
    std::unique_ptr<PowerBoardManager::PowerBoard> board_;
    std::unique_ptr<Charging::ChargingSignalRouter> router_;
    dbus::Dependencies dependencies_;  // filled once the core exists
    struct ServicesDeleter {
        void operator()(dbus::DBusServices* services) const;
    };
    std::unique_ptr<dbus::DBusServices, ServicesDeleter> services_;
    std::unique_ptr<dbus::AuthorisationWithdrawal> withdrawal_;
    std::unique_ptr<dbus::Listener> listener_;
    std::unique_ptr<dbus::EvseStateObserverSignals> evseSignals_;
    bool evseSignalsRegistered_ = false;
    std::unique_ptr<bluetoothstatus::ConnectionStatus> bluetooth_;
    // SIGINT and SIGTERM on the default main context (the one the D-Bus main
    // loop runs). While they exist the signals no longer end the process:
    // after the loop has stopped they wait undispatched, so a second signal
    // cannot cut the shutdown short.
    std::unique_ptr<framework::UnixSignals> signals_;
};

}  // namespace tessard
