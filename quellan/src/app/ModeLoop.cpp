#include "app/ModeLoop.hpp"

#include "dbus/Peers.hpp"
#include "nmstate/QuellanState.hpp"
#include "framework/Logger.hpp"
#include "framework/LoopHandOff.hpp"
#include "framework/dbus/SystemBus.hpp"

#include <gio/gio.h>
#include <glibmm/error.h>
#include <stdexcept>

namespace app {

namespace {

// What the subscription to lumend's new owners reaches on the D-Bus thread.
// GLib frees it there once the subscription has gone (or never, when that
// loop no longer runs). It is handed over through GLib's own locking, which
// ThreadSanitizer does not see: the hand-off is marked on both sides.
struct LumendStarts {
    // Guards the members below: the loop's thread fills them under it and
    // the D-Bus thread takes it before each use and before the free.
    std::mutex mutex;
    std::weak_ptr<framework::CallWorker> calls;  // expires with the loop
    nmstate::QuellanState* state = nullptr;
    std::chrono::milliseconds timeout{};
};

// NameOwnerChanged (name, old owner, new owner) of lumend's name.
void onLumendOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data)
{
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
        return;
    const gchar* newOwner = nullptr;
    g_variant_get_child(parameters, 2, "&s", &newOwner);
    if (*newOwner == '\0')
        return;  // lumend went
    auto* starts = static_cast<LumendStarts*>(data);
    const framework::handoff::Scope handedOver(starts);  // also for the thread that frees it
    std::lock_guard<std::mutex> lock(starts->mutex);
    const auto calls = starts->calls.lock();
    if (!calls)
        return;
    nmstate::QuellanState& state = *starts->state;
    const auto timeout = starts->timeout;
    calls->post([&state, timeout] { util::LifeMonitor::removeDeferredSafeCurrentProfile(state, timeout); });
}

void freeLumendStarts(gpointer data)
{
    framework::handoff::acquire(data);
    std::unique_ptr<LumendStarts> starts(static_cast<LumendStarts*>(data));
    std::lock_guard<std::mutex> lock(starts->mutex);  // released before the free: declared after it
}

}  // namespace

ModeLoop::ModeLoop(nmstate::QuellanState& state, dbus::ProxyContainer& proxies, std::function<void()> refresh,
                   RunnableFactory& factory, Timing timing)
    : state_(state),
      proxies_(proxies),
      refresh_(std::move(refresh)),
      factory_(factory),
      timing_(timing),
      lumendStartCalls_(std::make_shared<framework::CallWorker>())
{
    followLumendStarts();
}

ModeLoop::~ModeLoop()
{
    if (lumendStarts_ != 0)
        g_dbus_connection_signal_unsubscribe(bus_->gobj(), lumendStarts_);
    lumendStartCalls_->stop();
}

void ModeLoop::followLumendStarts()
{
    try {
        bus_ = framework::dbus::getSystemBusConnection();
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Cannot follow the start of %s: %s", dbus::peers::lumend, e.what().c_str());
        return;
    }
    auto starts = std::make_unique<LumendStarts>();
    {
        std::lock_guard<std::mutex> lock(starts->mutex);
        starts->calls = lumendStartCalls_;
        starts->state = &state_;
        starts->timeout = timing_.callTimeout;
    }
    // The bus daemon's signal for lumend's name only (arg0). GLib owns
    // `starts` from here on and frees it with freeLumendStarts.
    framework::handoff::release(starts.get());
    lumendStarts_ = g_dbus_connection_signal_subscribe(
        bus_->gobj(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        dbus::peers::lumend, G_DBUS_SIGNAL_FLAGS_NONE, onLumendOwnerChanged, starts.release(), freeLumendStarts);
}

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
    if (refresh_)
        refresh_();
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
    if (!fatalNetworkLifeMonitor_) {
        WALLBOX_LOG(LOG_DEBUG, "Remove a possibly existing safe current profile");
        util::LifeMonitor::removeSafeCurrentProfile(state_, timing_.callTimeout);
    }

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
