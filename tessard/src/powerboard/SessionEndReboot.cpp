/*
 * Holds back a board reset until a session predicate turns false. A request travels as the flag
 * pending_ from schedule() to the loop in run(), which polls the predicate, sleeps between polls
 * and clears the flag just before resetting. The mutex guards the flags and the change counter;
 * the loop tests them under it before sleeping, so a notification sent early is not missed.
 */
#include "tessard/src/powerboard/SessionEndReboot.hpp"

#include "framework/Logger.hpp"

#include <exception>
#include <utility>

namespace PowerBoardManager {

SessionEndReboot::SessionEndReboot(std::function<bool()> sessionRunning, std::function<void()> reset,
                                   std::chrono::milliseconds recheckInterval)
    : sessionRunning_(std::move(sessionRunning)), reset_(std::move(reset)), recheckInterval_(recheckInterval)
{
}

SessionEndReboot::~SessionEndReboot() { stop(); }

void SessionEndReboot::stop()
{
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_)
            WALLBOX_LOG(LOG_INFO, "Reset after the charging session dropped: shutting down");
        stopping_ = true;
        pending_ = false;
        // Moved out so that the join runs without the mutex, which the worker needs to see
        // stopping_ and leave; a repeated call finds no thread to join.
        worker = std::move(worker_);
    }
    wakeUp_.notify_all();
    if (worker.joinable())
        worker.join();
}

bool SessionEndReboot::schedule()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // After stop() has taken the thread handle, a worker started here would have nobody to join
    // it.
    if (pending_ || stopping_)
        return false;
    pending_ = true;
    if (!worker_.joinable())
        worker_ = std::thread([this] { run(); });
    wakeUp_.notify_all();
    return true;
}

void SessionEndReboot::cancel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending_)
        return;
    // Works only until run() clears the flag itself; from then on the reset goes ahead.
    pending_ = false;
    WALLBOX_LOG(LOG_INFO, "Reset after the charging session dropped: the board was reset meanwhile");
    wakeUp_.notify_all();
}

bool SessionEndReboot::pending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}

void SessionEndReboot::onChargerStateChanged()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++changes_;
    }
    wakeUp_.notify_all();
}

bool SessionEndReboot::sessionStillRunning()
{
    try {
        return sessionRunning_();
    } catch (const std::exception& error) {
        WALLBOX_LOG(LOG_DEBUG, "Charger state unknown while waiting for the end of the session: %s", error.what());
        return true;
    } catch (...) {
        // Nothing may escape here: an exception leaving the thread's function would terminate the
        // process.
        return true;
    }
}

void SessionEndReboot::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wakeUp_.wait(lock, [this] { return stopping_ || pending_; });
        if (stopping_)
            return;
        // A change reported while the state is read is not lost: it moves
        // changes_ past `seen`, and the wait below returns at once.
        const std::uint64_t seen = changes_;
        lock.unlock();
        const bool running = sessionStillRunning();
        lock.lock();
        if (stopping_)
            return;
        // The flag may have changed while the lock was released, so the answer just read counts
        // only if a request still stands.
        if (!pending_)
            continue;  // cancelled meanwhile
        if (running) {
            wakeUp_.wait_for(lock, recheckInterval_, [&] { return stopping_ || !pending_ || changes_ != seen; });
            continue;
        }
        // Cleared before the call, so a schedule() arriving during the reset arms a new one, which
        // the next round picks up.
        pending_ = false;
        lock.unlock();
        WALLBOX_LOG(LOG_DEBUG, "Charging session finished: resetting the PowerBoard");
        try {
            reset_();
        } catch (const std::exception& error) {
            WALLBOX_LOG(LOG_ERR, "Resetting the PowerBoard after the charging session failed: %s", error.what());
        } catch (...) {
            WALLBOX_LOG(LOG_ERR, "Resetting the PowerBoard after the charging session failed");
        }
        lock.lock();
    }
}

}  // namespace PowerBoardManager
