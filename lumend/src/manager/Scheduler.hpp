#pragma once

// charging::Scheduler: runs the limit evaluation once per period (1 s in the
// daemon) on a thread of its own, for the life of the daemon.
//
// The period runs from the start of one evaluation to the start of the next
// on the steady clock, so changes of the wall clock neither shorten nor
// stretch it; an evaluation that takes longer than a period is followed at
// once by the next one, missed periods are not made up. A pass requested by
// the evaluator (a transaction has started) ends the wait early. An
// exception of an evaluation is logged and the loop goes on.
//
// start() and stop() are called from one controlling thread (main); stop()
// must not be called from the evaluation thread.

#include "lumend/src/manager/Evaluator.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace charging {

class Scheduler {
public:
    enum class State : int {
        Stopped = 0,   // no loop runs
        Running = 1,   // the loop runs (set by start, before the thread exists)
        Stopping = 2,  // stop requested, join pending
    };

    // The steady clock the periods are measured with.
    using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

    // Shares ownership of `evaluator` and installs itself as its evaluation
    // request. No thread yet. `period` and `now` are injectable for tests;
    // the wait for the rest of a period is measured on `now` (and slept on
    // the steady clock), so a test clock that an evaluation moves past the
    // deadline makes the next pass start at once.
    explicit Scheduler(std::shared_ptr<Evaluator> evaluator,
                       std::chrono::nanoseconds period = std::chrono::seconds(1),
                       SteadyNow now = [] { return std::chrono::steady_clock::now(); });
    // Stops a running loop, then removes the evaluation request.
    virtual ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Sets Running and starts the evaluation thread; returns at once. Throws
    // std::logic_error "Scheduler already runnning! Stop before or do not
    // call start again." unless Stopped.
    void start();

    // When Running: sets Stopping, logs "Waiting for scheduler to stop!",
    // ends the wait of the loop, joins the thread (after the running
    // evaluation) and sets Stopped. Otherwise logs "Thread either not
    // started or already stopping." and returns.
    void stop();

    // Makes the next evaluation start now (or right after the running one).
    // Any thread.
    void requestEvaluation();

    State state() const { return static_cast<State>(state_.load()); }

private:
    void loop();

    const std::shared_ptr<Evaluator> evaluator_;
    const std::chrono::nanoseconds period_;
    const SteadyNow now_;
    std::atomic<int> state_{static_cast<int>(State::Stopped)};

    std::mutex controlMutex_;  // guards thread_; serialises start and stop

    std::mutex wakeMutex_;  // guards wakeRequested_ and the stores of Stopping
    std::condition_variable wake_;
    bool wakeRequested_ = false;

    std::thread thread_;
};

}  // namespace charging
