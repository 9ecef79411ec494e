#pragma once

#include "util/LifeMonitor.hpp"
#include "util/RunnableInterface.hpp"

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

// The energy manager's mode loop: on each pass it reads the stored Mode
// and runs what belongs to it until a setting that
// needs a restart changes (QuellanState::refreshTcp), then starts the next
// pass after a pause:
//   0 off   the Modbus server without registers
//   1 HEMS  the Modbus server with its register map
//   2 DLM   dynamic load management
// Each pass first removes at lumend what the mode does not hold: mode 0
// every profile of quellan (purpose 0), mode 1 load management's limit when
// it may be left there (ProfilesAtLumend's record). A safe current left from
// before stays in modes 1 and 2 until the HEMS or the meter has answered:
// the server's or the meter's life monitor adopts it. A removal that lumend
// does not take stays pending until it does (ProfilesAtLumend).
//
// When the server of mode 1 cannot start (no network), a "fatal network"
// life monitor applies the safe current after CommunicationTimeout; the loop
// retries after 30 s or at once after a setting change. The monitor lives
// across such passes of mode 1; a pass in mode 0 or 2, or a server of mode 1
// that could be built, drops it and leaves its profile to what follows.
//
// Runs on the thread that calls run (the daemon's main thread); the D-Bus
// thread ends passes through refreshTcp.
class ModeLoop {
public:
    struct Timing {
        std::chrono::milliseconds pause{2000};  // between two passes
        unsigned networkWait_s = 30;            // after the server could not start
    };

    // Everything given must outlive the loop.
    ModeLoop(nmstate::QuellanState& state, dbus::ProxyContainer& proxies, RunnableFactory& factory, Timing timing);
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
    void runPass();
    void removeWhatTheModeDoesNotHold(unsigned mode);
    std::unique_ptr<util::RunnableInterface> makeRunnable(unsigned mode, uint64_t refreshesBefore);
    void waitForNetwork(uint64_t refreshesBefore);
    void pause();
    bool stopping() const { return stopRequested_.load(); }

    nmstate::QuellanState& state_;
    dbus::ProxyContainer& proxies_;
    RunnableFactory& factory_;
    const Timing timing_;

    std::unique_ptr<util::LifeMonitor> fatalNetworkLifeMonitor_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<unsigned> passes_{0};
    std::mutex pauseMutex_;  // orders requestStop's and refreshTcp's wake-ups with the waits of a pass
    std::condition_variable pauseWakeUp_;
};

}  // namespace app
