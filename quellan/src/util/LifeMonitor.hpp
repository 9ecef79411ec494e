#pragma once

#include "nmstate/ProfilesAtLumend.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace nmstate {
class QuellanState;
}

namespace util {

// A watchdog on a peer that gives regular life signs (the HEMS writing its
// life bit, the smart meter answering). When no life sign comes within the
// communication time-out (setting CommunicationTimeout, s), the charger is
// limited to the safe current: profile id 2, stack level 2, purpose 0 at
// lumend's station object, limit QuellanState::getMinSafeCurrentA × 1000 mA.
// The next life sign removes that profile again.
//
// States: waiting (timer armed; the peer counts as alive until half the
// time-out after its last life sign) -> fired (the time-out passed: the
// safe current is added) -> waiting again on the next life sign (the profile
// is removed). A new monitor is waiting with its timer armed and counts the
// peer as not alive until its first life sign. A monitor that adopted a
// left-over safe current (adoptLeftOverSafeCurrent) removes the profile on
// its first life sign as if its own timer had fired.
//
// An add or a removal that lumend does not acknowledge (refused, time-out,
// lumend absent) is retried every retryInterval until it is acknowledged or
// the plan changes (a life sign cancels a pending add; a new time-out
// replaces a pending removal by an add). When lumend's name gets a new
// owner, a pending add or removal goes out at once, and a safe current the
// monitor applied is added again (a restarted lumend may have lost it).
// Destroying the monitor cancels its timer and retries; it leaves an applied
// safe current at lumend (the next monitor of the mode adopts it, mode 0
// removes it).
//
// Threads: one worker thread per monitor runs the timer and the retries;
// setLifeBit runs the removal on the caller's thread. Adds and removals never
// overlap: a setLifeBit waits for an add that runs (up to one call
// time-out). Every operation may be called from any thread but the worker's.
// A derived class that overrides applySafeCurrent or unapplySafeCurrent
// calls stopWorker() first in its destructor.
class LifeMonitor {
public:
    struct Timing {
        // Length of one second of CommunicationTimeout (tests shorten it).
        std::chrono::milliseconds second{1000};
        // Pause between two tries of an add or removal lumend did not take.
        std::chrono::milliseconds retryInterval{5000};
        // Time-out of each call to lumend.
        std::chrono::milliseconds callTimeout{1000};
    };

    // The timing of monitors built without one; process-wide, set by start-up.
    static Timing defaultTiming();
    static void setDefaultTiming(const Timing& timing);

    // Arms the timer for getCommunicationTimeout() and starts the worker.
    // `state` (and its proxy container) must outlive the monitor.
    explicit LifeMonitor(nmstate::QuellanState& state);
    LifeMonitor(nmstate::QuellanState& state, Timing timing);
    // Cancels the timer and the retries and joins the worker (waits for an
    // add or removal that runs); removes nothing.
    virtual ~LifeMonitor();
    LifeMonitor(const LifeMonitor&) = delete;
    LifeMonitor& operator=(const LifeMonitor&) = delete;

    // AddChargingProfiles with the safe-current profile. True when lumend
    // acknowledged it; a failure is logged ("Failed to add profile: %s").
    // A pending removal of the safe current is dropped before the add goes
    // out (ProfilesAtLumend::aboutToAdd).
    virtual bool applySafeCurrent();
    // RemoveChargingProfiles {"chargingProfileId": 2}. True when lumend
    // acknowledged it; a failure is logged ("Failed to remove profile: %s").
    virtual bool unapplySafeCurrent();

    // A life sign: restarts the timer with the present CommunicationTimeout
    // and counts the peer alive for half of it; when the timer had fired,
    // then removes the safe current (a failed removal is retried). The
    // time-out counts from the life sign, not from the end of the removal.
    virtual void setLifeBit();
    // Whether the last life sign is less than half the time-out old.
    virtual bool isPeerAlive() const;

    // CommunicationTimeout in s (QuellanState; std::out_of_range above
    // 3600). A new value arms the timer from the next life sign on.
    virtual void setCommunicationTimeout(uint16_t timeout_s);
    virtual uint16_t getCommunicationTimeout();
    // Stores `current_A` as SafeCurrentL1..L3 (QuellanState::setSafeCurrentA,
    // its std::out_of_range passes through); the getter is the state's
    // getMinSafeCurrentA (at most 65535).
    virtual void setSafeCurrentA(uint16_t current_A);
    virtual uint16_t getSafeCurrentA();

    // Takes a safe-current profile that may be left at lumend from before
    // this monitor (another monitor of the process applied it and went, or an
    // earlier removal failed) as this monitor's own: the next life sign
    // removes it (retried like any removal). Changes nothing else: the timer
    // and isPeerAlive stay as they are, and a life sign that came before
    // this call is not repeated.
    void adoptLeftOverSafeCurrent();

    // Whether the time-out passed and no life sign came since.
    bool hasFired() const;
    // Whether an add or removal waits for its next try.
    bool isRetrying() const;

protected:
    // Ends the worker (idempotent); see the class comment.
    void stopWorker();

private:
    enum class Action { None, Apply, Remove };
    using Clock = std::chrono::steady_clock;

    void startMonitoring(unsigned timeout_s);
    void startMonitoringLocked(unsigned timeout_s);  // with mutex_ held
    void work();
    void attemptPending();
    void onLumendNewOwner();

    nmstate::QuellanState& state_;
    const Timing timing_;
    std::atomic<Clock::rep> deadline_;  // isPeerAlive while now < deadline_ (steady clock ticks)
    // Reports lumend's new owners (onLumendNewOwner); ended by stopWorker.
    std::unique_ptr<nmstate::ProfilesAtLumend::Subscription> lumendStarts_;

    std::mutex actionMutex_;  // serialises the adds and removals (taken before mutex_)
    mutable std::mutex mutex_;  // guards every member below
    std::condition_variable wakeUp_;
    bool quit_ = false;
    bool armed_ = false;  // the timer runs until fireAt_
    Clock::time_point fireAt_;
    bool fired_ = false;
    bool leftOver_ = false;  // a profile from before this monitor may be in place
    Action pending_ = Action::None;  // an add or removal still to try
    Clock::time_point nextAttempt_;
    std::thread worker_;
};

}  // namespace util
