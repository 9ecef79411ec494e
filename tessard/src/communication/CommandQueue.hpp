#pragma once

#include "tessard/src/extensions/Stoppable.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace PowerBoardManager {

// First-in, first-out queue of processes served by one worker thread, which
// its owner starts on run() and ends with stop() and a join. Processes run
// one at a time and in the order in which they were pushed; an urgent one
// (pushUrgent) runs before every ordinary one that waits, after the urgent
// ones pushed before it, and one pushed first (pushFirst) before every one
// that waits. While the queue is held (hold() more often than
// release()) only urgent processes run: the ordinary ones wait, also one
// pushed before the hold, so that an urgent process that is still being
// decided on is the next to run. With a pace (setPace()) the worker waits
// for the link's gap before it takes a process, not after: what is pushed or
// held meanwhile decides which one goes next.
template <typename ProcessT>
class CommandQueue : public extensions::Stoppable {
public:
    using Clock = std::chrono::steady_clock;

    CommandQueue();

    // The earliest moment the next process may start (called by the worker
    // under the queue's lock, so it must not take that lock or block). Set
    // before run().
    void setPace(std::function<Clock::time_point()> notBefore) { notBefore_ = std::move(notBefore); }

    // Appends `process` and wakes the worker. Any thread; returns at once,
    // also while a process runs.
    void push(ProcessT process);
    // The same, ahead of the ordinary processes that wait: it runs once the
    // process running now (and the urgent ones before it) has ended.
    void pushUrgent(ProcessT process);
    // An urgent process ahead of every process that waits, the urgent ones
    // too: it runs once the process running now has ended.
    void pushFirst(ProcessT process);

    // Holds the ordinary processes back until the matching release(); holds
    // count. A process that runs now finishes. Any thread, also the worker
    // (from a process); never blocks on a process.
    void hold();
    void release();

    // The worker loop: sleeps on the queue's condition variable until a
    // process may run (an urgent one, or an ordinary one while the queue is
    // not held) and the pace allows it, or a stop is requested, runs the
    // front process with
    // the queue mutex released, and returns once a stop has been requested.
    // A process that is running when stop() is called completes first;
    // processes still queued then are left for the destructor to discard.
    // A process that throws is logged; the loop goes on.
    void run();

    // Number of processes waiting to run.
    std::size_t size() const;

private:
    mutable std::mutex mutex_;  // guards container_ and the worker's wait predicate
    std::condition_variable queued_;  // a process was pushed, or a stop was requested
    std::deque<ProcessT> container_;
    std::size_t urgent_ = 0;  // the urgent processes at the front of container_
    std::size_t holds_ = 0;   // hold() calls not yet released
    std::function<Clock::time_point()> notBefore_;  // none: no pace
};

// The daemon's only instance; compiled once in CommandQueue.cpp.
extern template class CommandQueue<std::function<void()>>;

}  // namespace PowerBoardManager
