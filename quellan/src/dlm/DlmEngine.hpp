#pragma once

#include "dlm/Averager.hpp"
#include "nmstate/ProfilesAtLumend.hpp"
#include "smartmeter/TcpSmartMeter.hpp"
#include "util/DelayLoop.hpp"
#include "util/RunnableInterface.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace nmstate {
class QuellanState;
}
namespace dbus {
class ProxyContainer;
}

namespace dlm {

// Times of the load-management engine.
struct EngineTiming {
    // Length of one second of the two interval settings (tests shorten it).
    std::chrono::milliseconds second{1000};
    // Time-out of the AddChargingProfiles call.
    std::chrono::milliseconds callTimeout{1000};
};

// Dynamic load management: keeps the charger's current so low that the
// whole installation stays under the grid connection's limit
// (CurrentLimitExternalMeterL1..L3) minus a free buffer (DlmFreeBuffer %).
//
// Two loops run while charging runs or is being prepared (morvend's
// TransactionStatus 1, or Status 2 Preparing or 5 SuspendedEVSE):
// - refresh, every RegisterRefreshInterval s: one sample of the external
//   meter (TcpSmartMeter) and of the charger (tessard's ActualCurrent),
//   each into a moving average; a failed meter read raises issue CB26, a
//   good one clears the issues;
// - recalculation, every DlmRecalculationInterval s: the charger's limit
//   from the averages, sent to lumend as profile id 0 (stack level 1,
//   purpose 0) when it differs from the one sent last. While the meter
//   cannot be read nothing is sent: the meter's life monitor applies the
//   safe current instead.
// When the loops start, the averages start afresh: one sample is taken at
// once and the first recalculation follows it.
//
// When lumend's name gets a new owner (a restarted lumend may have lost its
// profiles) the limit goes out again: recalculated at once while the loops
// run (after the recalculation that runs meanwhile, whose limit may have
// gone to the old owner), else the limit sent last. A safe current left at
// lumend from before the engine stays until the meter has answered
// (TcpSmartMeter).
//
// Settings are read when used, so a change over Config1 applies from the
// next sample or calculation. Currents are whole amperes here (mA / 1000,
// truncated); limits on D-Bus are mA.
//
// The engine installs the state object's three callbacks: refresh-TCP ends
// run (stop), refresh-DLM asks run to look at the charging state again
// (updateActivity), recalculate-DLM asks for a recalculation now. The
// callbacks only set a flag and wake run, so the GLib main-loop thread that
// calls them never waits for a peer; run (the mode loop's thread) starts and
// stops the loops, and every recalculation runs on the recalculation loop's
// worker (a request restarts that loop with an immediate first iteration).
class DlmEngine : public util::RunnableInterface {
public:
    using Timing = EngineTiming;

    // `window`: samples averaged (the mode loop passes 10). `makeMonitor`
    // builds the meter's life monitor (default: util::LifeMonitor). `state`
    // and `proxies` must outlive the engine.
    DlmEngine(nmstate::QuellanState& state, dbus::ProxyContainer& proxies, uint32_t window,
              Timing timing = Timing{}, smartmeter::TcpSmartMeter::MonitorFactory makeMonitor = {});
    // Empties the three callbacks, then stops and joins both loops. When
    // the stored mode is no longer 2 (load management was left, whether run
    // ran or not), it then removes load management's profile (id 0) at
    // lumend; a removal lumend does not take stays pending until it does
    // (ProfilesAtLumend).
    ~DlmEngine() override;

    // The activity loop: starts the loops when charging runs or is being
    // prepared, stops them otherwise, looks again whenever it is woken;
    // returns after stop(), with both loops stopped. Never throws.
    void run() override;
    // Ends run. Any thread; does not wait.
    virtual void stop();
    // Asks run to compare the loops' state with shouldBeActive. Any thread;
    // does not wait.
    virtual void updateActivity();
    // Asks for a recalculation now (when the loops run). Any thread; does
    // not wait.
    virtual void requestRecalculation();

    // One sample of both meters (the refresh loop's task). Never throws.
    virtual void refresh();
    // Works out the charger's limit and sends it (the recalculation loop's
    // task). Never throws; a failed send is logged and sent again next time.
    virtual void recalculate();

    // Highest phase current of the external meter, A. Throws what
    // TcpSmartMeter::getCurrentmA throws.
    virtual std::size_t getExternalCurrentA();
    // Highest phase current of the charger, A, from the ActualCurrent (ai,
    // mA) of tessard's board 1, connector 1 as the proxy container read it:
    // negative values count as 0, the elements present (up to three) are
    // used. std::runtime_error when it is not read or holds no element.
    virtual std::size_t getPbCurrentA();
    // Sends `limit_A` to lumend unless it is the limit sent last;
    // std::runtime_error "Failed to set CurrentLimit: " + reason when lumend
    // does not take it (the last limit stays, so it is sent again).
    virtual void setDynamicLimit(std::size_t limit_A);
    // tessard's CombinedStaticCurrentLimit in A, as
    // QuellanState::getCombinedStaticCurrentLimitA reads it (the engine
    // never uses it).
    virtual long getCombinedStaticCurrentLimitA();
    // A `u` property of morvend's State2.Charging of board 1, connector 1 as
    // the proxy container read it; none while it is not known (morvend away
    // or not read yet, or withholding it: its TransactionStatus while a
    // stored transaction waits for tessard's VehicleSession).
    // std::runtime_error when it is of another type.
    virtual std::optional<uint32_t> getChargingProperty(const std::string& name);
    // TransactionStatus 1, or Status 2 (Preparing) or 5 (SuspendedEVSE);
    // true as well while either is not known (a transaction may run), which
    // is logged once (priority 5) until both are known again, and on an
    // error (priority 3, each time).
    virtual bool shouldBeActive();
    virtual unsigned getDlmRecalculationInterval();
    virtual unsigned getRegisterRefreshInterval();

    // Whether the loops run.
    bool isActive() const;

    // The grid connection's limit after the buffer, A: the smallest non-zero
    // of L1, L2 with L3 (a zero L3 means no limit) × (100 − buffer) / 100;
    // 0 means no limit.
    static std::size_t calculateTotalLimit(std::size_t l1_A, std::size_t l2_A, std::size_t l3_A,
                                           std::size_t buffer_percent);
    // The charger's limit, A: limit + charger − measured, or 1 when the
    // overshoot is at least the charger's own current.
    static std::size_t calculateEvseLimit(std::size_t limit_A, std::size_t measured_A, std::size_t charger_A);

protected:
    // lumend has taken `limit_A` from setDynamicLimit, which records it as
    // the limit sent last when this returns (a seam for tests, which stall
    // it there). Nothing by default.
    virtual void limitTaken(std::size_t limit_A);

private:
    void applyActivity();
    void startLoops();
    void stopLoops();
    void restartRecalculation();
    void sendLimitAgain();
    void removeLimitUnlessStaying();
    // shouldBeActive's result while `property` of morvend is not known
    // (true), and once both are (`active`): each change between the two is
    // logged once.
    bool chargingStateNotKnown(const char* property);
    bool chargingStateKnown(bool active);

    nmstate::QuellanState& state_;
    dbus::ProxyContainer& proxies_;
    const Timing timing_;

    mutable std::mutex dataMutex_;  // guards external_, charger_, lastLimit_, wantedLimit_
    Averager external_;
    Averager charger_;
    std::optional<std::size_t> lastLimit_;    // A that lumend took last; none: nothing sent (or forgotten)
    std::optional<std::size_t> wantedLimit_;  // A worked out last, whether lumend took it or not

    smartmeter::TcpSmartMeter meter_;

    // Whether shouldBeActive last found morvend's charging state not known.
    std::atomic<bool> chargingStateUnknown_{false};

    std::mutex controlMutex_;  // guards the three request flags below
    std::condition_variable wakeUp_;
    bool stopRequested_ = false;
    bool activityCheckRequested_ = false;
    bool recalculationRequested_ = false;
    bool lumendRestarted_ = false;

    // Reports lumend's new owners; ended first of all.
    std::unique_ptr<nmstate::ProfilesAtLumend::Subscription> lumendStarts_;

    // Last: stopped and joined before anything their tasks use goes.
    util::DelayLoop refreshLoop_;
    util::DelayLoop recalculationLoop_;
};

}  // namespace dlm
