#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace framework {

// A body that runs on a worker thread of its own until it returns or is
// asked to stop.
//
// A derived class overrides run(), which polls isCancelled() (or waits with
// waitForCancel()) and returns once it is true. Its destructor must call
// finish() first, so that the worker has ended before the derived members
// go.
class CancellableAsyncTask {
public:
    CancellableAsyncTask();
    virtual ~CancellableAsyncTask();
    CancellableAsyncTask(const CancellableAsyncTask&) = delete;
    CancellableAsyncTask& operator=(const CancellableAsyncTask&) = delete;

    // Creates the worker thread, which calls run() and then marks the task
    // finished. A task is started at most once; a second call throws
    // std::logic_error.
    void start();

    // Asks the body to stop. Any thread; later calls do nothing.
    void cancel();

    // Asks the body to stop and waits until its thread has ended (returns at
    // once for a task that was never started or was joined before). Owners
    // whose members the body reaches call it before those members go. Not
    // from the worker thread itself.
    void cancelAndJoin();

    // True once cancel() has been called; never blocks.
    bool isCancelled() const;

    // True once run() has returned on the worker thread.
    bool isFinished() const { return finished_.load(); }

protected:
    // The body; the base does nothing.
    virtual void run() {}

    // Waits until cancel() is called or `timeout` has passed; true when
    // cancelled.
    bool waitForCancel(std::chrono::milliseconds timeout) const;

    // Ends the task: logs at priority 3 when a started body has not
    // finished, asks it to stop (a body that never checks keeps running until
    // it returns by itself) and joins the worker. Idempotent.
    void finish();

private:
    std::atomic<bool> finished_{false};
    std::atomic<bool> cancelRequested_{false};
    std::promise<void> cancelPromise_;
    std::shared_future<void> cancelRequest_;
    std::thread worker_;
};

}  // namespace framework
