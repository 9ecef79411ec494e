/*
 * Runs queued calls on a single thread, with the queue, flags and condition variables in a Shared
 * block that the Notifier and its thread own jointly. Posting appends a call and wakes the loop,
 * which takes the oldest one, runs it unlocked and signals idle once nothing is queued.
 * Destruction sets the stop flag, empties the queue and wakes the loop so that it ends.
 */
#include "tessard/src/extensions/Notifier.hpp"

#include "framework/Logger.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace extensions {

struct Notifier::Shared {
    explicit Shared(std::string n) : name(std::move(n)) {}

    const std::string name;
    mutable std::mutex mutex;  // guards calls, busy and stopping
    std::condition_variable wake;          // a call was posted, or stop
    mutable std::condition_variable idle;  // the queue ran empty
    std::deque<std::function<void()>> calls;
    bool busy = false;
    bool stopping = false;
};

Notifier::Notifier(std::string name) : shared_(std::make_shared<Shared>(std::move(name)))
{
    // The lambda holds its own reference to the shared state and does not capture this, so a
    // detached thread can finish its loop after the Notifier is gone.
    thread_ = std::thread([shared = shared_] { run(shared); });
}

Notifier::~Notifier()
{
    std::deque<std::function<void()>> discarded;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopping = true;
        discarded.swap(shared_->calls);
    }
    shared_->wake.notify_all();
    // Joining from the notifier's own thread would wait for itself; detached, the loop sees the
    // stop flag once the current call returns.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
    // `discarded` is destroyed here, outside the lock: a discarded call may
    // own objects whose destructors post again.
}

void Notifier::post(std::function<void()> call)
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->stopping)
        return;
    shared_->calls.push_back(std::move(call));
    shared_->wake.notify_one();
}

bool Notifier::waitUntilIdle(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // An empty queue is not enough: a call is popped before it runs, so with one posted call the
    // queue is already empty while busy is still true.
    return shared_->idle.wait_for(lock, timeout,
                                  [this] { return shared_->calls.empty() && !shared_->busy; });
}

void Notifier::run(const std::shared_ptr<Shared>& shared)
{
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
        shared->wake.wait(lock, [&] { return shared->stopping || !shared->calls.empty(); });
        if (shared->stopping)
            break;
        std::function<void()> call = std::move(shared->calls.front());
        shared->calls.pop_front();
        shared->busy = true;
        // Released so that the call can itself post here; the mutex is not recursive.
        lock.unlock();
        try {
            call();
        } catch (const std::exception& error) {
            WALLBOX_LOG(LOG_ERR, "%s: notification failed: %s", shared->name.c_str(), error.what());
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "%s: notification failed with an unknown exception", shared->name.c_str());
        }
        call = nullptr;  // release what the call owns before taking the lock again
        lock.lock();
        shared->busy = false;
        if (shared->calls.empty())
            shared->idle.notify_all();
    }
    shared->busy = false;
    shared->idle.notify_all();
}

}  // namespace extensions
