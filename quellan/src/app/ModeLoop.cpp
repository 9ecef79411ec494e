#include "app/ModeLoop.hpp"

#include "nmstate/QuellanState.hpp"
#include "framework/Logger.hpp"

#include <stdexcept>

namespace app {

ModeLoop::ModeLoop(nmstate::QuellanState& state, dbus::ProxyContainer& proxies, RunnableFactory& factory,
                   Timing timing)
    : state_(state), proxies_(proxies), factory_(factory), timing_(timing)
{
}

ModeLoop::~ModeLoop() = default;

void ModeLoop::run()
{
    while (!stopping())
        runPass();
}

void ModeLoop::requestStop()
{
    {
        std::lock_guard<std::mutex> lock(pauseMutex_);
        stopRequested_ = true;
        pauseWakeUp_.notify_all();
    }
    // Ends the runnable's run or the network wait; a runnable built after
    // this sees the flag before it runs.
    state_.refreshTcp();
}

void ModeLoop::runPass()
{
    ++passes_;
    // Read before the mode: a settings change between here and the moment
    // the runnable's refresh callback is in place must end this pass too.
    const uint64_t refreshesBefore = state_.refreshTcpRequests();
    const auto mode = static_cast<unsigned>(state_.getMode());

    // The monitor stands in for the server of mode 1 only: in load
    // management the meter's own monitor decides about the safe current.
    if (mode != 1) {
        WALLBOX_LOG(LOG_DEBUG, "Deactivate fatalNetworkLifeMonitor");
        fatalNetworkLifeMonitor_.reset();
    }
    removeWhatTheModeDoesNotHold(mode);

    std::unique_ptr<util::RunnableInterface> runnable = makeRunnable(mode, refreshesBefore);
    if (runnable) {
        // Its profile stays: removing it here could undo a safe current the
        // new server's monitor just applied. The server removes it once the
        // HEMS gives a life sign. Going joins the monitor's worker: an add it
        // runs is over before the server serves.
        fatalNetworkLifeMonitor_.reset();
        if (!stopping() && state_.refreshTcpRequests() == refreshesBefore)
            runnable->run();
    }
    pause();
    runnable.reset();
}

// What lumend may hold of quellan from before (a pass of another mode, a
// quellan that was killed, a database changed or reset while quellan was
// down) and the present mode does not. A safe current stays in modes 1 and 2:
// the HEMS or the meter is to answer before it goes (their monitors adopt it).
void ModeLoop::removeWhatTheModeDoesNotHold(unsigned mode)
{
    nmstate::ProfilesAtLumend& profiles = state_.profilesAtLumend();
    if (mode == 0) {
        WALLBOX_LOG(LOG_DEBUG, "Remove every profile of quellan that may be left at lumend");
        profiles.remove(nmstate::ProfilesAtLumend::Removal::Everything);
        return;
    }
    if (mode == 1 && profiles.mayHoldLoadManagementLimit()) {
        WALLBOX_LOG(LOG_INFO, "Remove the limit of load management left at lumend");
        profiles.remove(nmstate::ProfilesAtLumend::Removal::LoadManagementLimit);
    }
}

std::unique_ptr<util::RunnableInterface> ModeLoop::makeRunnable(unsigned mode, uint64_t refreshesBefore)
{
    if (mode == 2) {
        WALLBOX_LOG(LOG_DEBUG, "Entering DLM mode");
        return factory_.makeDlmEngine(state_, proxies_);
    }
    WALLBOX_LOG(LOG_DEBUG, "Entering HEMS mode");
    try {
        return factory_.makeModbusServer(state_, mode == 0);
    } catch (const std::runtime_error& e) {
        WALLBOX_LOG(LOG_ERR, "Runtime error in main()!");
        // The cause. In mode 0 the server would only refuse every request,
        // so an interface without an address (a device on Wi-Fi with the
        // default LAN connection type) is a normal condition there.
        WALLBOX_LOG(mode == 0 ? LOG_INFO : LOG_ERR, "Modbus server: %s", e.what());
        if (mode != 0 && !fatalNetworkLifeMonitor_) {
            WALLBOX_LOG(LOG_ERR, "Start fatalNetworkLifeMonitor");
            fatalNetworkLifeMonitor_ = factory_.makeLifeMonitor(state_);
        }
        waitForNetwork(refreshesBefore);
        return nullptr;
    }
}

void ModeLoop::waitForNetwork(uint64_t refreshesBefore)
{
    WALLBOX_LOG(LOG_WARNING, "Network is not available. Stop for %u seconds.", timing_.networkWait_s);
    // Like QuellanState::blockUntilRefreshTcpCall, but a stop requested
    // before the callback is in place ends the wait as well.
    bool refreshed = false;  // guarded by pauseMutex_
    state_.setRefreshTcpCallback([this, &refreshed] {
        std::lock_guard<std::mutex> lock(pauseMutex_);
        refreshed = true;
        pauseWakeUp_.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(pauseMutex_);
        if (state_.refreshTcpRequests() != refreshesBefore)
            refreshed = true;  // came before the callback was in place
        pauseWakeUp_.wait_for(lock, std::chrono::seconds(timing_.networkWait_s),
                              [this, &refreshed] { return refreshed || stopping(); });
    }
    state_.setRefreshTcpCallback({});  // waits for a call of the callback above to return
}

void ModeLoop::pause()
{
    std::unique_lock<std::mutex> lock(pauseMutex_);
    pauseWakeUp_.wait_for(lock, timing_.pause, [this] { return stopping(); });
}

}  // namespace app
