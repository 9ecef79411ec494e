#include "lumend/src/app/StartUp.hpp"

#include "framework/UnixSignals.hpp"
#include "lumend/src/app/Environment.hpp"
#include "lumend/src/app/StatePaths.hpp"
#include "lumend/src/configuration/Configuration.hpp"
#include "lumend/src/dbus/DBusService.hpp"
#include "lumend/src/dbus/Morvend.hpp"
#include "lumend/src/dbus/Names.hpp"
#include "lumend/src/dbus/ServiceDependencies.hpp"
#include "lumend/src/dbus/Tessard.hpp"
#include "framework/Logger.hpp"
#include "lumend/src/manager/ChargingProfileManager.hpp"
#include "lumend/src/manager/PeerClients.hpp"
#include "lumend/src/manager/Scheduler.hpp"

#include <giomm/init.h>
#include <glibmm/init.h>

#include <cstdlib>
#include <memory>

namespace charging {

namespace {

// Stops the scheduler on every way out of the run, an exception included:
// its thread must be joined before it is destroyed.
class SchedulerStop {
public:
    explicit SchedulerStop(Scheduler& scheduler) : scheduler_(scheduler) {}
    ~SchedulerStop() { scheduler_.stop(); }
    SchedulerStop(const SchedulerStop&) = delete;
    SchedulerStop& operator=(const SchedulerStop&) = delete;

private:
    Scheduler& scheduler_;
};

void followSessions(PeerClients& peers, const dbus::ServiceDependencies& dependencies, unsigned boards)
{
    peers.morvendClients.resize(boards);
    for (unsigned board = 1; board <= boards; ++board)
        peers.morvendClients[board - 1] = {std::make_shared<dbus::Morvend>(dependencies, board, 1)};
}

}  // namespace

int runLumend(const std::string& programPath)
{
    WALLBOX_LOG(LOG_INFO, "Charging Daemon started ...");
    const char* stateDirectory = std::getenv("STATE_DIRECTORY");
    Glib::init();
    Gio::init();
    const StatePaths paths = statePaths(stateDirectory, programPath);

    auto tessard = std::make_shared<dbus::Tessard>();
    auto configuration = std::make_shared<Configuration>(entryDefinitionFile(), paths.entriesFile);
    // Read once for the whole run. A tessard that has not started yet
    // leaves the defaults, which may not fit the station: say so.
    const auto boardsRead = tessard->readNumberOfPowerBoards();
    if (!boardsRead)
        WALLBOX_LOG(LOG_WARNING, "tessard's NumberOfPowerBoards could not be read: serving %u power board", 1u);
    const unsigned boards = boardsRead.value_or(1);
    const auto voltageRead = tessard->readActualVoltage();
    if (!voltageRead)
        WALLBOX_LOG(LOG_WARNING, "tessard's ActualVoltage could not be read: using %d V",
            static_cast<int>(dbus::Tessard::defaultVoltage_V));
    const int voltage = voltageRead.value_or(dbus::Tessard::defaultVoltage_V);

    PeerClients peers;
    auto manager =
        std::make_shared<ChargingProfileManager>(configuration, peers, paths.profilesFile, boards, voltage);
    const dbus::ServiceDependencies dependencies{configuration, manager, manager};
    peers.tessardClient = tessard;
    auto scheduler = std::make_shared<Scheduler>(manager);

    // The files belong to the instance that serves: a second one leaves
    // them alone.
    if (dbus::DBusService::ownedElsewhere()) {
        WALLBOX_LOG(LOG_WARNING, "Another process owns %s: exiting", dbus::busName.c_str());
        return 0;
    }
    // A signal that comes during the loading is handled once the loop runs.
    framework::UnixSignals signals([](int signalNumber) {
        WALLBOX_LOG(LOG_DEBUG, "Signal received: %d", signalNumber);
        dbus::DBusService::stop();
    });
    // The stored state first, the name afterwards: a call that comes the
    // moment the name is ours finds the profiles loaded and the sessions
    // replayed.
    followSessions(peers, dependencies, boards);
    manager->init();
    std::shared_ptr<dbus::DBusService> service(dbus::DBusService::create(dependencies, boards),
                                               dbus::DBusService::destroy);

    dbus::DBusService::Outcome outcome;
    {
        SchedulerStop stopScheduler(*scheduler);
        if (service->waitForName())
            scheduler->start();
        outcome = service->run();
    }
    WALLBOX_LOG(LOG_INFO, "Charging Daemon exiting ...");

    // The service first: its call worker answers the calls it has taken
    // (a composite schedule waiting for tessard) with the manager and the
    // peer clients still in place, and nothing reads them afterwards.
    service.reset();
    manager.reset();
    scheduler.reset();
    tessard.reset();
    configuration.reset();
    peers.morvendClients.clear();
    peers.tessardClient.reset();

    if (outcome == dbus::DBusService::Outcome::RegistrationFailed) {
        WALLBOX_LOG(LOG_CRIT, "Charging Daemon could not serve its objects on the bus");
        return 1;
    }
    return 0;
}

}  // namespace charging
