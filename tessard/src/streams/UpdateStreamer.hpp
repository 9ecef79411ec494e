#pragma once

#include "tessard/src/extensions/Stoppable.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace PowerBoardManager {

// One periodic update of the board state: run() calls `update` as soon as
// it starts and then again `interval` ms after each update ended. An update
// that throws is logged ("Update issue: %s") and `recover` is called on the
// same thread (the board set-up's re-establishment, which returns once the
// link works); its own failure is logged too.
//
// pause() holds the stream before its next update; resume() lets it go on.
// wake() ends the wait before the next update at once (or the next wait,
// when an update runs). stop() (from Stoppable) ends run() promptly: during
// the wait, and also while the stream is paused.
//
// Threads: run() on the stream's thread; pause, resume and stop on any.
// The owner starts and joins the thread.
class UpdateStreamer : public extensions::Stoppable {
public:
    using Update = std::function<void()>;

    // An interval of 0 or less disables the stream: run() returns at once.
    UpdateStreamer(Update update, std::int32_t interval_ms, Update recover);
    ~UpdateStreamer() override;

    UpdateStreamer(const UpdateStreamer&) = delete;
    UpdateStreamer& operator=(const UpdateStreamer&) = delete;

    void run();

    // Returns after a running update of this stream has finished; no update
    // starts until resume().
    void pause();
    void resume();
    // The next update now rather than at the end of its interval. Never
    // blocks (also not on a running update): callable on the command worker.
    void wake();

    std::int32_t interval() const { return interval_; }

private:
    // Waits while paused, then runs the update; false when stopped first.
    bool runUpdate(std::string& failure);
    // Waits the interval, or until woken; whether a stop came.
    bool waitForNext(std::chrono::milliseconds period);

    const Update update_;
    const std::int32_t interval_;
    const Update recover_;
    std::mutex mutex_;  // guards paused_; held while the update runs
    std::condition_variable resumed_;  // resume() or stop()
    bool paused_ = false;
    std::mutex wakeMutex_;  // guards woken_; never held while the update runs
    std::condition_variable woken_cv_;  // wake() or stop()
    bool woken_ = false;
};

}  // namespace PowerBoardManager
