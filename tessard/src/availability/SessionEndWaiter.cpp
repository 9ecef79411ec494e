/*
 * Holds back a change until the session it was asked in has ended, then runs it on a thread that
 * also drives periodic retries. Status reports update the state under one mutex; a caller takes a
 * mark from check() and passes it to schedule(), and run() compares it with the count of session
 * ends. The callback runs unlocked, so a cancel can overtake it, which isDue() reveals. Its
 * schedule must be cleared by carriedOut() or cancel(), or the loop calls it again at once.
 * Stopping is final.
 */
#include "tessard/src/availability/SessionEndWaiter.hpp"

#include "framework/DelayedSave.hpp"

#include <stdexcept>
#include <utility>

namespace PowerBoardManager {

namespace {

constexpr std::uint32_t noSession = 0;
constexpr std::uint32_t preparing = 2;  // connector Status
constexpr const char* preparingError =
    "Availability can not be changed to disabled while in charging status preparing";

}  // namespace

SessionEndWaiter::SessionEndWaiter(std::function<void()> carryOut, std::function<void()> retry)
    : carryOut_(std::move(carryOut)),
      retry_(std::move(retry)),
      look_(framework::DelayedSave::restartStateBackoff().first)
{
}

// A std::thread destroyed while joinable terminates the process, so the waiter is ended first.
SessionEndWaiter::~SessionEndWaiter() { stop(); }

void SessionEndWaiter::onSessionStatus(std::uint32_t status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Repeated reports are dropped, so a 0 sent twice counts as one end.
    if (sessionStatus_ == status)
        return;
    const bool known = sessionStatus_.has_value();
    sessionStatus_ = status;
    if (status == noSession) {
        if (known)
            ++sessionEnds_;  // seen by the waiter even if a new session starts before it runs
        changed_.notify_all();
    }
}

void SessionEndWaiter::onConnectorStatus(std::uint32_t status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connectorStatus_ = status;
}

SessionEndWaiter::Check SessionEndWaiter::check() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Refused before the session is looked at, so Preparing throws even when no session runs.
    if (connectorStatus_ == preparing)
        throw std::logic_error(preparingError);
    Check result;
    // A session in progress, or one not reported yet.
    result.sessionMayRun = sessionStatus_ != noSession;
    result.waits = scheduled_ || stopping_;
    // Taken with the check: a session end that comes while the schedule is
    // written is seen by the waiter.
    result.mark = sessionEnds_;
    return result;
}

bool SessionEndWaiter::schedule(std::uint64_t mark)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
        return false;
    scheduled_ = true;
    sessionEndsAtSchedule_ = mark;
    startLocked();
    changed_.notify_all();
    return true;
}

bool SessionEndWaiter::cancel()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Needs no notification: clearing the flag can only make the waiter's condition false.
    return scheduled_.exchange(false);
}

bool SessionEndWaiter::isDue() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !stopping_ && dueLocked();
}

void SessionEndWaiter::carriedOut()
{
    std::lock_guard<std::mutex> lock(mutex_);
    scheduled_ = false;
}

void SessionEndWaiter::wantRetries(bool wanted)
{
    std::lock_guard<std::mutex> lock(mutex_);
    retries_ = wanted;
    // After a false the waiter is not woken; a timed wait already begun still ends in one more
    // retry_() call.
    if (!wanted || stopping_)
        return;  // a stop tries once more itself
    startLocked();
    changed_.notify_all();
}

void SessionEndWaiter::setRetryLook(std::chrono::milliseconds look)
{
    std::lock_guard<std::mutex> lock(mutex_);
    look_ = look;
    changed_.notify_all();
}

bool SessionEndWaiter::stopped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

bool SessionEndWaiter::dueLocked() const
{
    // With mark 3, a session ending makes the count 4, so the change stays due even if the status
    // is non-zero again. An unreported status never equals 0.
    return scheduled_ && (sessionStatus_ == noSession || sessionEnds_ != sessionEndsAtSchedule_);
}

void SessionEndWaiter::startLocked()
{
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
}

void SessionEndWaiter::run()
{
    for (;;) {
        bool due = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // While retries are wanted, the waiter looks whether one is due
            // every look_.
            if (retries_)
                changed_.wait_for(lock, look_, [&] { return stopping_ || dueLocked(); });
            else
                changed_.wait(lock, [&] { return stopping_ || dueLocked() || retries_; });
            if (stopping_)
                return;
            due = dueLocked();
        }
        if (due)
            carryOut_();
        else
            retry_();
    }
}

bool SessionEndWaiter::beginStop()
{
    bool wasScheduled = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wasScheduled = !stopping_ && scheduled_;
        stopping_ = true;
    }
    changed_.notify_all();
    return wasScheduled;
}

void SessionEndWaiter::stop()
{
    beginStop();
    std::thread thread;
    {
        // Moved out under the lock, so only one of several callers joins; the join itself is
        // unlocked because run() needs the mutex to see stopping_.
        std::lock_guard<std::mutex> lock(mutex_);
        thread = std::move(thread_);
    }
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();  // stopped from the waiter's own callback
    else
        thread.join();
}

}  // namespace PowerBoardManager
