/*
 * Runs posted jobs one at a time on a thread that the first post starts. Jobs and dropped
 * callbacks run with mutex_ released, so a slow job does not hold up post. Once stop has set
 * stopping_, loop returns without looking at the queue, whose entries stop took under the same
 * lock.
 */
#include "dbus/CallWorker.hpp"

#include "framework/Logger.hpp"

namespace dbus {

CallWorker::~CallWorker()
{
    stop();
}

void CallWorker::post(Job job, Dropped dropped)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            if (!thread_.joinable())
                thread_ = std::thread(&CallWorker::loop, this);
            queue_.push_back({std::move(job), std::move(dropped)});
            wake_.notify_one();
            return;
        }
    }
    if (dropped)
        dropped();
}

void CallWorker::stop()
{
    std::deque<Entry> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        left.swap(queue_);
        wake_.notify_one();
    }
    for (auto& entry : left)
        if (entry.dropped)
            entry.dropped();
    std::lock_guard<std::mutex> join(joinMutex_);
    // After stopping_ is set post starts no thread, so thread_ can be read without mutex_.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void CallWorker::loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            return;
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            entry.job();
        } catch (const std::exception& e) {
            WALLBOX_LOG(LOG_ERR, "D-Bus call failed on the worker: %s", e.what());
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "D-Bus call failed on the worker");
        }
        // Destroys the job's captures while mutex_ is still free; at the end of the iteration it
        // is held.
        entry = {};
        lock.lock();
    }
}

}  // namespace dbus
