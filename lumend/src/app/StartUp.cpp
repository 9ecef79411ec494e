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
#include <glibmm/main.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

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

// How long start-up waits for a peer's first answer at most. Each read ends
// at its own time-out (5 s) with an answer or a failure; the bound only
// guards against a wait that nothing ends.
constexpr std::chrono::milliseconds firstAnswerBound{10000};

// Runs the main context (its loop does not run yet) until `done` or
// firstAnswerBound has passed: a peer that hangs holds the start for one
// read's time-out, no more.
void waitForFirstAnswers(const std::function<bool()>& done)
{
    const auto context = Glib::MainContext::get_default();
    bool boundPassed = false;
    auto bound = context->signal_timeout().connect(
        [&boundPassed] {
            boundPassed = true;
            return false;
        },
        static_cast<unsigned>(firstAnswerBound.count()));
    while (!done() && !boundPassed)
        context->iteration(true);
    bound.disconnect();
}

// One wallbox state client per board. They tell the manager nothing until
// it has loaded its profiles and replayed what they read (startReporting).
// Made before the manager's start-up: it replays what they read.
std::vector<std::shared_ptr<dbus::Morvend>> followSessions(PeerClients& peers,
                                                           const dbus::ServiceDependencies& dependencies,
                                                           unsigned boards,
                                                           const framework::dbus::PeerReaderSettings& reads)
{
    dbus::MorvendSettings settings;
    settings.reads = reads;
    settings.reportAtOnce = false;
    std::vector<std::shared_ptr<dbus::Morvend>> clients;
    peers.morvendClients.resize(boards);
    for (unsigned board = 1; board <= boards; ++board) {
        clients.push_back(std::make_shared<dbus::Morvend>(dependencies, board, 1, settings));
        peers.morvendClients[board - 1] = {clients.back()};
    }
    return clients;
}

}  // namespace

int runLumend(const std::string& programPath)
{
    WALLBOX_LOG(LOG_INFO, "Charging Daemon started ...");
    const char* stateDirectory = std::getenv("STATE_DIRECTORY");
    Glib::init();
    Gio::init();
    const StatePaths paths = statePaths(stateDirectory, programPath);

    // The reads' timings (a test build may take others from the environment).
    const framework::dbus::PeerReaderSettings reads = framework::dbus::peerReadsFromEnvironment();
    dbus::TessardSettings tessardSettings;
    tessardSettings.reads = reads;
    // So is the time-out of its calls to tessard.
    tessardSettings.callTimeout_ms = static_cast<int>(
        framework::dbus::peerCallTimeoutFromEnvironment(std::chrono::milliseconds(25000)).count());
    auto tessard = std::make_shared<dbus::Tessard>(tessardSettings);
    auto configuration = std::make_shared<Configuration>(entryDefinitionFile(), paths.entriesFile);
    // Taken once for the whole run, from tessard's first answer. A tessard
    // that has not started yet, or does not answer within its read's
    // time-out, leaves the defaults, which may not fit the station: say so.
    waitForFirstAnswers([&tessard] { return tessard->firstReadDone(); });
    const auto boardsRead = tessard->readNumberOfPowerBoards();
    if (!boardsRead)
        WALLBOX_LOG(LOG_WARNING, "tessard's NumberOfPowerBoards could not be read: serving %u power board", 1u);
    const unsigned boards = boardsRead.value_or(1);
    const auto voltageRead = tessard->readActualVoltage();
    if (!voltageRead)
        WALLBOX_LOG(LOG_WARNING, "tessard's ActualVoltage could not be read: using %d V",
            static_cast<int>(dbus::Tessard::defaultVoltage_V));
    const int voltage = voltageRead.value_or(dbus::Tessard::defaultVoltage_V);
    tessard->followBoards(boards);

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
    // A signal that comes during the loading is handled once the loop runs;
    // one that comes while start-up waits for morvend's first answer is
    // kept until the service is there to take it.
    bool stopRequested = false;
    framework::UnixSignals signals([&stopRequested](int signalNumber) {
        WALLBOX_LOG(LOG_DEBUG, "Signal received: %d", signalNumber);
        stopRequested = true;
        dbus::DBusService::stop();
    });
    // The stored state first, the name afterwards: a call that comes the
    // moment the name is ours finds the profiles loaded and the sessions
    // replayed.
    auto sessions = followSessions(peers, dependencies, boards, reads);
    // The maxima of every board (tessard) and the boards' sessions (morvend)
    // are read meanwhile.
    waitForFirstAnswers([&tessard, &sessions] {
        return tessard->firstReadDone() && std::all_of(sessions.begin(), sessions.end(), [](const auto& client) {
                   return client->firstReadDone();
               });
    });
    manager->init();
    for (const auto& client : sessions)
        client->startReporting();
    std::shared_ptr<dbus::DBusService> service(dbus::DBusService::create(dependencies, boards),
                                               dbus::DBusService::destroy);
    if (stopRequested)
        dbus::DBusService::stop();

    dbus::DBusService::Outcome outcome;
    {
        SchedulerStop stopScheduler(*scheduler);
        if (service->waitForName())
            scheduler->start();
        outcome = service->run();
    }
    WALLBOX_LOG(LOG_INFO, "Charging Daemon exiting ...");

    // The service first: its call worker answers the calls it has taken
    // (composite schedules) with the manager and the peer clients still in
    // place, and nothing reads them afterwards.
    service.reset();
    manager.reset();
    scheduler.reset();
    tessard.reset();
    configuration.reset();
    sessions.clear();
    peers.morvendClients.clear();
    peers.tessardClient.reset();

    if (outcome == dbus::DBusService::Outcome::RegistrationFailed) {
        WALLBOX_LOG(LOG_CRIT, "Charging Daemon could not serve its objects on the bus");
        return 1;
    }
    return 0;
}

}  // namespace charging
