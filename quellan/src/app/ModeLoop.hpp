#pragma once

#include "framework/CallWorker.hpp"
#include "util/LifeMonitor.hpp"
#include "util/RunnableInterface.hpp"

#include <giomm/dbusconnection.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace nmstate {
class QuellanState;
}
namespace dbus {
class ProxyContainer;
}

namespace app {

// What the passes of the mode loop run, built anew for each pass. Each
// runnable installs its own refresh-TCP callback in the state object (so
// that QuellanState::refreshTcp ends its run) and removes it when it goes.
class RunnableFactory {
public:
    virtual ~RunnableFactory() = default;
    // The Modbus server: modes 0 (`deactivated`: no registers) and 1.
    // std::runtime_error: the network is not available (no IPv4 address on
    // the connection type's interface, no Modbus context).
    virtual std::unique_ptr<util::RunnableInterface> makeModbusServer(nmstate::QuellanState& state,
                                                                      bool deactivated) = 0;
    // Load management for mode 2.
    virtual std::unique_ptr<util::RunnableInterface> makeDlmEngine(nmstate::QuellanState& state,
                                                                   dbus::ProxyContainer& proxies) = 0;
    // The life monitor that applies the safe current while the Modbus
    // server cannot be started in mode 1.
    virtual std::unique_ptr<util::LifeMonitor> makeLifeMonitor(nmstate::QuellanState& state) = 0;
};

// The energy manager's mode loop: on each pass it renews the peer proxies,
// reads the stored Mode and runs what belongs to it until a setting that
// needs a restart changes (QuellanState::refreshTcp), then starts the next
// pass after a pause:
//   0 off   the Modbus server without registers
//   1 HEMS  the Modbus server with its register map
//   2 DLM   dynamic load management
// Each pass first removes a safe-current profile left from before, except
// while the "fatal network" monitor of mode 1 holds it. When the server of
// mode 1 cannot start (no network), a "fatal network" life monitor applies
// the safe current after CommunicationTimeout; the loop retries after 30 s
// or at once after a setting change. The monitor lives across such passes
// of mode 1. A pass in mode 0 or 2 drops it and removes its profile; a
// server of mode 1 that could be built drops it too, leaving its profile in
// place (the server's own monitor may have applied the safe current already,
// with a short CommunicationTimeout): the server's register map removes it on
// the HEMS's first life sign.
//
// The removal at the start of a pass that finds lumend not on the bus (after
// a reboot quellan may start before lumend, which loads the profiles it kept)
// is deferred: when lumend's name gets an owner, the loop sends it once more,
// unless a life monitor has added the safe current since
// (LifeMonitor::removeDeferredSafeCurrentProfile).
//
// Runs on the thread that calls run (the daemon's main thread); the D-Bus
// thread ends passes through refreshTcp and reports lumend's start.
class ModeLoop {
public:
    struct Timing {
        std::chrono::milliseconds pause{2000};  // between two passes
        unsigned networkWait_s = 30;            // after the server could not start
        std::chrono::milliseconds callTimeout{1000};  // the removal at lumend
    };

    // `refresh` renews the proxies and subscriptions (DBusServer::refresh).
    // Everything given must outlive the loop. Subscribes to the bus daemon's
    // NameOwnerChanged on the main context that is thread-default here (the
    // D-Bus thread runs it); without a bus it logs that and goes on without.
    ModeLoop(nmstate::QuellanState& state, dbus::ProxyContainer& proxies, std::function<void()> refresh,
             RunnableFactory& factory, Timing timing);
    // Ends the subscription, then waits for a deferred removal being sent.
    ~ModeLoop();
    ModeLoop(const ModeLoop&) = delete;
    ModeLoop& operator=(const ModeLoop&) = delete;

    // Runs passes until requestStop. Exceptions of a pass (a stored mode
    // outside 0..2, an error of the database) pass to the caller.
    void run();
    // Ends run at the end of the present pass, ending its runnable or its
    // wait. Any thread; does not wait.
    void requestStop();

    // Number of passes started so far (for tests and logs).
    unsigned passes() const { return passes_.load(); }

private:
    void followLumendStarts();
    void runPass();
    std::unique_ptr<util::RunnableInterface> makeRunnable(unsigned mode, uint64_t refreshesBefore);
    void waitForNetwork(uint64_t refreshesBefore);
    void pause();
    bool stopping() const { return stopRequested_.load(); }

    nmstate::QuellanState& state_;
    dbus::ProxyContainer& proxies_;
    std::function<void()> refresh_;
    RunnableFactory& factory_;
    const Timing timing_;

    std::unique_ptr<util::LifeMonitor> fatalNetworkLifeMonitor_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<unsigned> passes_{0};
    std::mutex pauseMutex_;  // orders requestStop's and refreshTcp's wake-ups with the waits of a pass
    std::condition_variable pauseWakeUp_;

    // Sends a deferred removal when lumend starts, off the D-Bus thread (the
    // call waits for lumend). The subscription reaches it through a weak
    // reference: its callback may still run on the D-Bus thread while the
    // loop goes.
    std::shared_ptr<framework::CallWorker> lumendStartCalls_;
    Glib::RefPtr<Gio::DBus::Connection> bus_;
    guint lumendStarts_ = 0;  // the subscription to the bus daemon's NameOwnerChanged of lumend's name
};

}  // namespace app
