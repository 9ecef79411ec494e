#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace util {

// Runs a task on a worker thread of its own, again and again, each time after
// a delay that it asks its delay provider for just before it waits, until it
// is stopped or an optional number of iterations is done.
//
// stop() joins the worker, so it returns after a running task has returned;
// isRunning() never waits. The task and the provider run without the
// loop's mutex; they must not call run() or stop() of their own loop (stop
// would join its own thread).
//
// An exception of the task or of the provider is logged at priority 3 and
// the loop goes on with its next iteration (after a failed provider it waits
// one second instead).
class DelayLoop {
public:
    using Task = std::function<void()>;
    using DelayProvider = std::function<unsigned int()>;  // seconds
    using FineDelayProvider = std::function<std::chrono::milliseconds()>;

    DelayLoop() = default;
    // stop().
    virtual ~DelayLoop();
    DelayLoop(const DelayLoop&) = delete;
    DelayLoop& operator=(const DelayLoop&) = delete;

    // Starts the worker and returns once it runs. `count`: number of
    // iterations (empty: no limit; 0: none). Throws std::runtime_error "Task
    // may never be scheduled yet!" while a worker is present (also one whose
    // iterations are done but which was not stopped).
    void run(Task&& task, DelayProvider&& delay_s, std::optional<unsigned int> count = std::nullopt);
    // As run, with the delay in milliseconds (tests, sub-second periods).
    void runFine(Task&& task, FineDelayProvider&& delay, std::optional<unsigned int> count = std::nullopt);

    // Requests the stop, wakes the worker, joins it and drops the task. On a
    // loop that does not run it only drops the task. Not from the task.
    void stop();

    // Whether the worker runs and was not stopped; false once a counted run
    // has done its iterations.
    bool isRunning() const;

private:
    void work(FineDelayProvider delay, std::optional<unsigned int> count);

    std::mutex controlMutex_;  // serialises run() and stop(), held while stop() joins
    std::atomic<bool> stopped_{true};  // also read and written without the mutex
    std::mutex mutex_;  // guards started_, worker_ and task_ (set only while no worker runs); the wait
    std::condition_variable wakeUp_;
    bool started_ = false;  // the worker signals its start to run()
    std::unique_ptr<std::thread> worker_;
    Task task_;
};

// A one-shot timer on a DelayLoop: calls a task once after a delay unless it
// is cancelled first.
class SingleTaskScheduler {
public:
    // Cancels a pending call, then schedules `task` after `seconds`.
    void callAfter(DelayLoop::Task&& task, unsigned int seconds);
    void callAfter(DelayLoop::Task&& task, std::chrono::milliseconds delay);
    // True until the task has been called or the call was cancelled.
    bool isScheduled() const;
    // Cancels a pending call (joins the worker). Not from the task.
    void cancel();

private:
    std::mutex mutex_;  // serialises callAfter and cancel
    DelayLoop loop_;
};

}  // namespace util
