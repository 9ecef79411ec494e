#include "tessard/src/communication/CommandQueue.hpp"

#include "framework/Logger.hpp"

#include <exception>
#include <utility>

namespace PowerBoardManager {

template <typename ProcessT>
CommandQueue<ProcessT>::CommandQueue()
{
    // Taking the queue mutex before notifying closes the window between the
    // worker's check of stopRequested() and the start of its wait.
    setStopNotifier([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_.notify_all();
    });
}

template <typename ProcessT>
void CommandQueue<ProcessT>::push(ProcessT process)
{
    // Notified under the lock: once a caller's process has run, its push
    // has left the condition variable, so the queue may be destroyed.
    std::lock_guard<std::mutex> lock(mutex_);
    container_.push_back(std::move(process));
    queued_.notify_all();
}

template <typename ProcessT>
void CommandQueue<ProcessT>::pushUrgent(ProcessT process)
{
    std::lock_guard<std::mutex> lock(mutex_);
    container_.insert(container_.begin() + static_cast<std::ptrdiff_t>(urgent_), std::move(process));
    ++urgent_;
    queued_.notify_all();
}

template <typename ProcessT>
void CommandQueue<ProcessT>::pushFirst(ProcessT process)
{
    std::lock_guard<std::mutex> lock(mutex_);
    container_.push_front(std::move(process));
    ++urgent_;
    queued_.notify_all();
}

template <typename ProcessT>
void CommandQueue<ProcessT>::hold()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++holds_;
}

template <typename ProcessT>
void CommandQueue<ProcessT>::release()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (holds_ > 0 && --holds_ == 0)
        queued_.notify_all();
}

template <typename ProcessT>
void CommandQueue<ProcessT>::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The urgent processes are at the front: while held, only they run.
        queued_.wait(lock, [this] { return stopRequested() || urgent_ > 0 || (!container_.empty() && holds_ == 0); });
        if (stopRequested())
            return;
        // The gap first: a process pushed or released during it may be the
        // one to go next.
        if (notBefore_) {
            if (const Clock::time_point at = notBefore_(); Clock::now() < at) {
                queued_.wait_until(lock, at);
                continue;
            }
        }
        ProcessT process = std::move(container_.front());
        container_.pop_front();
        if (urgent_ > 0)
            --urgent_;
        lock.unlock();
        try {
            process();
        } catch (const std::exception& error) {
            WALLBOX_LOG(LOG_ERR, "Command queue: process failed: %s", error.what());
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Command queue: process failed with an unknown exception");
        }
        process = ProcessT{};  // its captures go before the next process runs
        lock.lock();
    }
}

template <typename ProcessT>
std::size_t CommandQueue<ProcessT>::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return container_.size();
}

template class CommandQueue<std::function<void()>>;

}  // namespace PowerBoardManager
