#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace extensions {

// Base of every worker object of tessard that runs a loop on a thread of its
// own (command queue, update streamers, file writers). It carries a one-shot
// stop signal that any thread may raise and the worker polls, and an
// interruptible sleep that the signal ends at once.
//
// The base owns no thread: each subclass starts, stops and joins its own.
// A subclass that sleeps on a condition variable of its own installs a stop
// notifier (setStopNotifier) that locks its mutex and notifies it; stop() runs
// it after raising the signal, so a worker that checks stopRequested() under
// that mutex before it waits never misses the stop.
class Stoppable {
public:
    using Clock = std::chrono::steady_clock;

    // A new object has not been asked to stop.
    Stoppable();

    // Takes over the stop signal of `other`; `other` is left without one
    // (stopRequested() false, stop() throws). The stop notifier is not taken
    // over: it belongs to the subclass object, which installs its own again.
    Stoppable(Stoppable&& other) noexcept;

    Stoppable(const Stoppable&) = delete;
    Stoppable& operator=(const Stoppable&) = delete;
    Stoppable& operator=(Stoppable&&) = delete;

    // Neither stops nor joins anything.
    virtual ~Stoppable();

    // Raises the stop signal, wakes every sleeper of waitForStopUntil() and
    // runs the stop notifier. Any thread; a repeated call does nothing more.
    // Throws std::future_error (no_state) on a moved-from object.
    void stop();

    // Whether stop() has been called, on any thread. Never blocks.
    bool stopRequested() const noexcept;

protected:
    // Sleeps until `deadline` on the monotonic clock or until stop() is
    // called, whichever comes first; returns stopRequested(). A stop raised
    // before the call returns at once: it is never lost.
    bool waitForStopUntil(Clock::time_point deadline);
    bool waitForStopFor(Clock::duration timeout) { return waitForStopUntil(Clock::now() + timeout); }

    // Installs the action that stop() runs after raising the signal, on the
    // stopping thread and without any lock of this base held. Call it from
    // the subclass's constructor (and move constructor), before the worker
    // thread starts.
    void setStopNotifier(std::function<void()> notifier);

private:
    struct State {
        std::mutex mutex;  // guards the handshake between stop() and waitForStopUntil()
        std::condition_variable stopped;
        std::atomic<bool> requested{false};
        std::function<void()> notifier;  // set before the worker starts, read by stop()
    };
    std::unique_ptr<State> state_;
};

}  // namespace extensions
