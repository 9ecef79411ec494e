#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace PowerBoardManager {

// Reboot kind 3: resets the power board once the charging session in
// progress has ended, waiting on a thread of its own so that the caller
// (a D-Bus call on the main loop) gets its answer at once instead of after
// hours.
//
// The session has ended when `sessionRunning` returns false. It is asked
// again after every charger-state change that the PowerBoard reports
// (onChargerStateChanged) and, as a fallback, every `recheckInterval`: the
// data store reports no change for its first record after a lost link, so
// a session that ended during an outage would otherwise be missed.
// `sessionRunning` may throw (no charger state while the link is down):
// that counts as running. A failing `reset` is logged; it is not repeated.
//
// Threads: schedule, cancel and onChargerStateChanged come from any thread;
// the worker starts with the first schedule and runs until the destructor.
// The callables run on the worker without a lock of this object held.
class SessionEndReboot {
public:
    SessionEndReboot(std::function<bool()> sessionRunning, std::function<void()> reset,
                     std::chrono::milliseconds recheckInterval);
    // stop().
    ~SessionEndReboot();

    SessionEndReboot(const SessionEndReboot&) = delete;
    SessionEndReboot& operator=(const SessionEndReboot&) = delete;

    // Arms the reset for the end of the session; false when one is armed
    // already (the request is then the same one).
    bool schedule();
    // Disarms a waiting reset (the board was reset by other means).
    void cancel();
    bool pending() const;

    // Wakes the worker to look at the session again.
    void onChargerStateChanged();

    // Drops a waiting reset, lets a running one finish and joins the
    // worker; later schedules are refused. Idempotent; not from `reset`.
    void stop();

private:
    void run();
    bool sessionStillRunning();

    const std::function<bool()> sessionRunning_;
    const std::function<void()> reset_;
    const std::chrono::milliseconds recheckInterval_;

    mutable std::mutex mutex_;  // guards the fields below
    std::condition_variable wakeUp_;
    bool pending_ = false;
    bool stopping_ = false;
    std::uint64_t changes_ = 0;  // charger-state changes seen so far
    std::thread worker_;         // started by the first schedule
};

}  // namespace PowerBoardManager
