#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace PowerBoardManager {

// morvend's session as the availability follows it, and the thread that
// waits for its end: a change to unavailable asked for during a session is
// scheduled here and carried out (by `carryOut`, on the waiter thread) once
// morvend reports that no session runs. A session status not reported yet
// counts as a session in progress, so a schedule restored after a restart
// waits for morvend's first report; a session that ends and a new one that
// starts before the waiter looks still counts as an end.
//
// The same thread runs `retry` every `look` while retries are wanted (a
// file write that failed and waits for its turn).
//
// Threads: the inputs and queries from any thread, never waiting for the
// board; `carryOut` and `retry` run on the waiter only, with no lock of this
// object held. The waiter starts with the first schedule or retry and runs
// until stop().
class SessionEndWaiter {
public:
    SessionEndWaiter(std::function<void()> carryOut, std::function<void()> retry);
    // stop().
    ~SessionEndWaiter();
    SessionEndWaiter(const SessionEndWaiter&) = delete;
    SessionEndWaiter& operator=(const SessionEndWaiter&) = delete;

    // morvend's ChargingSessionStatus: a change to 0 ends the session (and a
    // scheduled change becomes due); so does a first report of 0.
    void onSessionStatus(std::uint32_t status);
    // morvend's connector Status (0 Initial ... 9 Faulted); Unavailable
    // until reported.
    void onConnectorStatus(std::uint32_t status);

    // Where a change to unavailable asked for now stands.
    struct Check {
        bool sessionMayRun = false;  // a session runs, or none has been reported
        bool waits = false;          // a change waits already, or the waiter has stopped
        std::uint64_t mark = 0;      // for schedule(): the session ends counted so far
    };
    // Throws std::logic_error "Availability can not be changed to disabled
    // while in charging status preparing" while the connector is Preparing.
    Check check() const;
    // Schedules the change checked with `mark` (an end of the session since
    // then makes it due at once); false when stopped (nothing scheduled).
    bool schedule(std::uint64_t mark);
    // Whether a change waited (it no longer does).
    bool cancel();
    bool isScheduled() const { return scheduled_.load(); }
    // On the waiter, before it carries a change out: whether one is due
    // still (it may have been cancelled while the caller waited).
    bool isDue() const;
    // The change has been carried out: nothing waits any more.
    void carriedOut();

    // Whether `retry` runs every `look`; starts the waiter.
    void wantRetries(bool wanted);
    void setRetryLook(std::chrono::milliseconds look);

    // Schedules nothing more and lets the waiter end, without waiting for
    // it (a caller that holds a lock its callbacks take); whether a change
    // was scheduled then (the first time only). Idempotent.
    bool beginStop();
    // beginStop(), then waits for the waiter to end (unless called from it).
    void stop();
    bool stopped() const;

private:
    bool dueLocked() const;
    void startLocked();
    void run();

    const std::function<void()> carryOut_;
    const std::function<void()> retry_;

    mutable std::mutex mutex_;  // guards the fields below and scheduled_'s writers
    std::condition_variable changed_;
    std::optional<std::uint32_t> sessionStatus_;  // unknown until morvend reports
    std::uint32_t connectorStatus_ = 8;           // Unavailable until morvend reports
    std::uint64_t sessionEnds_ = 0;               // changes of the session status to 0
    std::uint64_t sessionEndsAtSchedule_ = 0;     // sessionEnds_ when the change was scheduled
    std::atomic<bool> scheduled_{false};
    bool retries_ = false;
    std::chrono::milliseconds look_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace PowerBoardManager
