/*
 * Repeats one update until a stop is requested, with a recovery after each failure. run()
 * alternates between runUpdate() under mutex_ and waitForNext() under wakeMutex_. pause() and
 * resume() act on the first, wake() on the second, so a wake never has to wait for a running
 * update.
 */
#include "tessard/src/streams/UpdateStreamer.hpp"

#include "framework/Logger.hpp"

#include <exception>
#include <string>

namespace PowerBoardManager {

UpdateStreamer::UpdateStreamer(Update update, std::int32_t interval_ms, Update recover)
    : update_(std::move(update)), interval_(interval_ms), recover_(std::move(recover))
{
    // Each wait is notified under its own mutex, so the notification cannot fall between a
    // waiter's check and its sleep.
    setStopNotifier([this] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            resumed_.notify_all();
        }
        std::lock_guard<std::mutex> lock(wakeMutex_);
        woken_cv_.notify_all();
    });
}

UpdateStreamer::~UpdateStreamer() = default;

void UpdateStreamer::run()
{
    if (interval_ <= 0)
        return;
    const auto period = std::chrono::milliseconds(interval_);
    for (;;) {
        std::string failure;
        if (!runUpdate(failure))
            return;
        // The recovery runs with mutex_ released, so it may pause this very stream without
        // blocking on itself.
        if (!failure.empty()) {
            WALLBOX_LOG(LOG_ERR, "Update issue: %s", failure.c_str());
            try {
                if (recover_)
                    recover_();
            } catch (const std::exception& e) {
                WALLBOX_LOG(LOG_ERR, "Re-establishing the communication failed: %s", e.what());
            }
        }
        // The period counts from the end of the update: at 1000 ms, an update taking 300 ms starts
        // about every 1300 ms.
        if (waitForNext(period))
            return;
    }
}

bool UpdateStreamer::waitForNext(std::chrono::milliseconds period)
{
    std::unique_lock<std::mutex> lock(wakeMutex_);
    woken_cv_.wait_for(lock, period, [this] { return woken_ || stopRequested(); });
    // Several wakes during one update merge into a single early one.
    woken_ = false;
    return stopRequested();
}

void UpdateStreamer::wake()
{
    std::lock_guard<std::mutex> lock(wakeMutex_);
    woken_ = true;
    woken_cv_.notify_all();
}

bool UpdateStreamer::runUpdate(std::string& failure)
{
    std::unique_lock<std::mutex> lock(mutex_);
    resumed_.wait(lock, [this] { return !paused_ || stopRequested(); });
    if (stopRequested())
        return false;
    try {
        update_();
    } catch (const std::exception& e) {
        failure = e.what();
        // run() takes an empty text for success.
        if (failure.empty())
            failure = "unknown error";
    } catch (...) {
        failure = "unknown error";
    }
    return true;
}

void UpdateStreamer::pause()
{
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
}

void UpdateStreamer::resume()
{
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = false;
    resumed_.notify_all();
}

}  // namespace PowerBoardManager
