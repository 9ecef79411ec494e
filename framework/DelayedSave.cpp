#include "framework/DelayedSave.hpp"

#include "framework/Timer.hpp"
#include "framework/TimerTask.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

namespace framework {
namespace {

// Who tries a save: a poll (saveIfDue) or the timer, which are the automatic
// tries and, after a failure, the retries; or a caller that writes at once.
enum class Try { Poll, Timer, AtOnce };

}  // namespace

struct DelayedSave::State {
    State(Save saveFunction, std::chrono::milliseconds saveDelay, CountFrom from, TimerTask* timerTask, Now clock)
        : save(std::move(saveFunction)), delay(saveDelay), countFrom(from), timers(timerTask), now(std::move(clock))
    {
    }

    const Save save;
    const std::chrono::milliseconds delay;
    const CountFrom countFrom;
    TimerTask* const timers;  // null when polled
    const Now now;

    std::mutex saveMutex;  // serialises the saves; guards alive
    bool alive = true;

    mutable std::mutex mutex;  // guards the fields below; never held while `save` runs
    bool pending = false;
    // A change taken by the save that runs: not on disk until that save has
    // ended, so it still counts as pending (isPending).
    bool writing = false;
    Clock::time_point firstChange;
    Clock::time_point lastChange;
    std::shared_ptr<Timer> timer;
    Backoff backoff = defaultBackoff();
    unsigned failures = 0;         // failed saves in a row
    unsigned failedRetries = 0;    // of them, the automatic retries: they set the back-off
    Clock::time_point retryAt;     // no automatic try before, while failures != 0

    // With `mutex` held.
    bool dueLocked(std::chrono::milliseconds wait) const
    {
        const Clock::time_point since = countFrom == CountFrom::FirstChange ? firstChange : lastChange;
        return now() - since >= wait;
    }

    // With `mutex` held.
    void stopTimerLocked()
    {
        if (timer)
            timer->stop();
        timer.reset();
    }

    // The wait before the next automatic try: the first back-off, doubled
    // for every retry that has failed since the last write. A save made at
    // once (a flush, a change written at once) that fails does not lengthen
    // it: four changes that each fail are still tried again after 1 s.
    std::chrono::milliseconds retryDelayLocked() const
    {
        return framework::Backoff::waitAfter(backoff, failedRetries + 1);
    }

    // Saves when a change is pending (or always, `evenIfClean`) and, given
    // `wait`, it has waited that long. A Poll also waits for the back-off
    // of earlier failures (a Timer is armed for it). A failed save puts the
    // change back and, when timed, arms the retry.
    bool run(std::optional<std::chrono::milliseconds> wait, bool evenIfClean, Try how,
             const std::weak_ptr<State>& self)
    {
        std::lock_guard<std::mutex> saving(saveMutex);
        if (!alive)
            return false;
        bool taken = false;
        bool retry = false;
        Clock::time_point first;
        Clock::time_point last;
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken = pending && (!wait || dueLocked(*wait)) && !(how == Try::Poll && failures != 0 && now() < retryAt);
            if (!taken && !evenIfClean)
                return false;
            retry = how != Try::AtOnce && failures != 0;
            first = firstChange;
            last = lastChange;
            if (taken) {
                pending = false;
                writing = true;
            }
        }
        Outcome outcome = Outcome::Failed;
        try {
            outcome = save();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (taken)
                restoreLocked(first, last);
            throw;
        }
        // In one step with the end of `writing`: the change is never seen
        // as saved while it is not.
        std::lock_guard<std::mutex> lock(mutex);
        if (outcome == Outcome::Failed && taken) {
            restoreLocked(first, last);
            failedOnceLocked(retry, self);
        } else if (outcome == Outcome::Written) {
            failures = 0;
            failedRetries = 0;
        }
        writing = false;
        return outcome == Outcome::Written;
    }

    // With `mutex` held. A save failed (a `retry` of an earlier failure, or a
    // first try): the next automatic try waits the back-off (timed: the timer
    // is armed for it).
    void failedOnceLocked(bool retry, const std::weak_ptr<State>& self)
    {
        ++failures;
        if (retry)
            ++failedRetries;
        const std::chrono::milliseconds wait = retryDelayLocked();
        retryAt = now() + wait;
        if (timers)
            armTimerLocked(self, wait);
    }

    // With `mutex` held: a one-shot timer of `wait` that tries the save.
    void armTimerLocked(const std::weak_ptr<State>& self, std::chrono::milliseconds wait)
    {
        stopTimerLocked();
        timer = std::make_shared<Timer>(
            [self] {
                // The timer's own delay is the wait (the back-off after a failure).
                if (const std::shared_ptr<State> state = self.lock())
                    state->run(std::nullopt, false, Try::Timer, self);
            },
            static_cast<int>(wait.count()));
        timers->startTimer(timer);
    }

    // With `mutex` held. A change taken for a save that failed is pending
    // again, and no longer being written; one made meanwhile keeps the
    // earlier first change.
    void restoreLocked(Clock::time_point first, Clock::time_point last)
    {
        writing = false;
        if (!pending) {
            pending = true;
            firstChange = first;
            lastChange = last;
        } else if (first < firstChange) {
            firstChange = first;
        }
    }
};

DelayedSave::DelayedSave(Save save, std::chrono::milliseconds delay, CountFrom countFrom, Now now)
    : state_(std::make_shared<State>(std::move(save), delay, countFrom, nullptr, std::move(now)))
{
}

DelayedSave::DelayedSave(Save save, std::chrono::milliseconds delay, CountFrom countFrom, TimerTask& timers,
                         Now now)
    : state_(std::make_shared<State>(std::move(save), delay, countFrom, &timers, std::move(now)))
{
}

DelayedSave::~DelayedSave()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopTimerLocked();
    }
    // A timer that fires from now on finds the state no longer alive.
    std::lock_guard<std::mutex> saving(state_->saveMutex);
    state_->alive = false;
}

void DelayedSave::markDirty()
{
    State& state = *state_;
    std::lock_guard<std::mutex> lock(state.mutex);
    const Clock::time_point now = state.now();
    const bool first = !state.pending;
    if (first) {
        state.pending = true;
        state.firstChange = now;
    }
    state.lastChange = now;
    if (state.timers && (first || state.countFrom == CountFrom::LastChange))
        armTimer();
}

void DelayedSave::armTimer()
{
    State& state = *state_;
    // A change after failed saves waits for the retry already armed; one
    // that has fired (and found nothing pending after a clear()) arms no
    // more.
    if (state.failures != 0 && state.timer && state.timer->isRunning())
        return;
    state.armTimerLocked(state_, state.delay);
}

void DelayedSave::setBackoff(Backoff backoff)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->backoff = backoff;
}

unsigned DelayedSave::failuresInARow() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->failures;
}

bool DelayedSave::isPending() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->pending || state_->writing;
}

void DelayedSave::clear()
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->pending = false;
}

bool DelayedSave::saveIfDue()
{
    return state_->run(state_->delay, false, Try::Poll, state_);
}

bool DelayedSave::saveIfDue(std::chrono::milliseconds delay)
{
    return state_->run(delay, false, Try::Poll, state_);
}

bool DelayedSave::flush()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopTimerLocked();
    }
    return state_->run(std::nullopt, false, Try::AtOnce, state_);
}

bool DelayedSave::saveChange()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const Clock::time_point now = state_->now();
        if (!state_->pending)
            state_->firstChange = now;
        state_->pending = true;
        state_->lastChange = now;
        state_->stopTimerLocked();
    }
    return state_->run(std::nullopt, false, Try::AtOnce, state_);
}

bool DelayedSave::saveNow()
{
    return state_->run(std::nullopt, true, Try::AtOnce, state_);
}

}  // namespace framework
