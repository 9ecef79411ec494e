/*
 * Calls a task repeatedly on a worker thread, with an interruptible wait before each call, and
 * builds a one-shot timer on top of that. Starting is a handshake: runFine fills the shared state
 * under mutex_, and work reports back through wakeUp_ before runFine returns. The same condition
 * variable lets stop cut a wait short. A worker that has finished its count still occupies
 * worker_, so stop has to come before the next start.
 */
#include "util/DelayLoop.hpp"

#include "framework/Logger.hpp"

#include <stdexcept>

namespace util {

namespace {

constexpr std::chrono::milliseconds delayAfterFailedProvider{1000};

}  // namespace

DelayLoop::~DelayLoop()
{
    stop();
}

void DelayLoop::run(Task&& task, DelayProvider&& delay_s, std::optional<unsigned int> count)
{
    runFine(
        std::move(task),
        [provider = std::move(delay_s)] { return std::chrono::milliseconds(std::chrono::seconds(provider())); },
        count);
}

void DelayLoop::runFine(Task&& task, FineDelayProvider&& delay, std::optional<unsigned int> count)
{
    std::lock_guard<std::mutex> control(controlMutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (worker_)
        throw std::runtime_error("Task may never be scheduled yet!");
    task_ = std::move(task);
    stopped_ = false;
    started_ = false;
    worker_ = std::make_unique<std::thread>(&DelayLoop::work, this, std::move(delay), count);
    // The new thread blocks on mutex_ until this wait releases it, so its start signal cannot be
    // missed.
    wakeUp_.wait(lock, [this] { return started_; });
}

void DelayLoop::work(FineDelayProvider delay, std::optional<unsigned int> count)
{
    std::unique_lock<std::mutex> lock(mutex_);
    started_ = true;
    wakeUp_.notify_all();
    lock.unlock();

    // task_ is not changed while a worker exists (run() refuses, stop()
    // drops it after the join), so it is called without the mutex.
    for (unsigned int i = 0;; ++i) {
        // Checked before the delay, so no wait follows the last call: with a count of 1, i = 0
        // waits and calls, i = 1 ends here.
        if (count && i >= *count) {
            stopped_ = true;
            return;
        }
        if (stopped_)
            break;
        std::chrono::milliseconds wait = delayAfterFailedProvider;
        try {
            wait = delay();
            WALLBOX_LOG(LOG_INFO, "Schedule task for %lld ms later", static_cast<long long>(wait.count()));
        } catch (const std::exception& e) {
            WALLBOX_LOG(LOG_ERR, "Delay of the task failed: %s", e.what());
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Delay of the task failed");
        }
        const auto deadline = std::chrono::steady_clock::now() + wait;
        lock.lock();
        // The fixed deadline keeps a spurious wake-up from lengthening the wait.
        wakeUp_.wait_until(lock, deadline, [this, deadline] {
            return stopped_.load() || std::chrono::steady_clock::now() >= deadline;
        });
        lock.unlock();
        if (stopped_)
            break;
        WALLBOX_LOG(LOG_INFO, "Call task");
        try {
            task_();
        } catch (const std::exception& e) {
            WALLBOX_LOG(LOG_ERR, "Task failed: %s", e.what());
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Task failed");
        }
    }
    WALLBOX_LOG(LOG_INFO, "Cancel loop");
}

void DelayLoop::stop()
{
    std::lock_guard<std::mutex> control(controlMutex_);
    std::unique_ptr<std::thread> worker;
    // Set before mutex_ is taken: a worker about to wait either sees the flag or is already
    // waiting when the notify comes.
    stopped_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wakeUp_.notify_all();
        worker = std::move(worker_);
    }
    // Joined without mutex_, which the worker needs to get out of its wait.
    if (worker && worker->joinable())
        worker->join();
    // Declared before the lock, so the task's captures are destroyed after mutex_ is released.
    Task dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped = std::move(task_);
    task_ = nullptr;
}

bool DelayLoop::isRunning() const
{
    return !stopped_;
}

void SingleTaskScheduler::callAfter(DelayLoop::Task&& task, unsigned int seconds)
{
    callAfter(std::move(task), std::chrono::milliseconds(std::chrono::seconds(seconds)));
}

void SingleTaskScheduler::callAfter(DelayLoop::Task&& task, std::chrono::milliseconds delay)
{
    // Held across both calls; otherwise a second caller could start a worker in between and
    // runFine would throw.
    std::lock_guard<std::mutex> lock(mutex_);
    loop_.stop();
    loop_.runFine(std::move(task), [delay] { return delay; }, 1);
}

bool SingleTaskScheduler::isScheduled() const
{
    return loop_.isRunning();
}

void SingleTaskScheduler::cancel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    loop_.stop();
}

}  // namespace util
