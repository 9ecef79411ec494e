/*
 * Passes jobs to one worker thread through a queue guarded by mutex_. post() starts the thread
 * with the first job, and loop() takes entries from the front. close() sets closed_ and wakes the
 * loop, which ends once the queue is empty; stop() then joins it.
 */
#include "framework/CallWorker.hpp"

#include "framework/Logger.hpp"

namespace framework {

CallWorker::CallWorker(AtStop atStop) : atStop_(atStop) {}

CallWorker::~CallWorker()
{
    stop();
}

void CallWorker::post(Job job, Dropped dropped)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_) {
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

std::size_t CallWorker::close()
{
    // Filled under the lock but run after it, so a dropped function may call post() without
    // deadlock.
    std::deque<Entry> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        if (atStop_ == AtStop::DropQueued)
            left.swap(queue_);
        wake_.notify_one();
    }
    for (Entry& entry : left)
        if (entry.dropped)
            entry.dropped();
    return left.size();
}

void CallWorker::stop()
{
    close();
    // Of two stop() calls at once, the second finds the thread already joined.
    std::lock_guard<std::mutex> join(joinMutex_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void CallWorker::loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty())
            return;  // closed, and nothing left to run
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
        // Destroys what the job captured while the lock is not held, so those destructors may call
        // post().
        entry = {};
        lock.lock();
    }
}

}  // namespace framework
