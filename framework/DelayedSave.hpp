#pragma once

// A delayed save: a change marks the owner's data dirty and is written some
// time later, so that a burst of changes costs one write of the flash; a
// flush writes it at once (at stop). What is written and how is the owner's
// `save` function; this class only says when.
//
// The delay counts from the first change not yet saved (gatewarden's
// configuration and lists, morvend's error counter: a change waits at most
// the delay) or from the last change (one write after a burst, however long
// it lasts). Two ways to drive it:
//   - polled: the owner calls saveIfDue() now and then (gatewarden's
//     housekeeping, once a second); due times are read from the monotonic
//     clock `now`, injectable for tests;
//   - timed: with a TimerTask, markDirty() arms a one-shot Timer of the delay
//     on it, which saves when it fires (on the timer thread).
//
// A save that fails leaves the change pending; the next automatic try (the
// timer, saveIfDue) comes after a back-off that doubles with every retry
// that fails (1 s, 2 s, 4 s ... up to 5 min by default, 1 min for what a
// restart needs), so that a failing disk costs neither a write nor a log
// line every second. flush(), saveChange() and saveNow() always try at
// once; one of them that fails is no retry and lengthens no back-off (the
// next automatic try comes the current back-off after it).
//
// Thread-safe. `save` runs with no lock of this class held except the one
// that keeps two saves from running at once; it may take the owner's lock,
// and markDirty() may be called under that lock. No save runs after the
// destructor has returned.

#include "framework/Backoff.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace framework {

class TimerTask;

class DelayedSave {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    enum class CountFrom { FirstChange, LastChange };

    // What `save` did: Written; NothingToWrite (nowhere to write, the change
    // is dropped); Failed (the change stays pending for the next try).
    enum class Outcome { Written, NothingToWrite, Failed };
    using Save = std::function<Outcome()>;

    // The waits before the automatic retries of a failed save; a delayed
    // save starts with 1 s doubling up to 5 min.
    using Backoff = framework::Backoff::Settings;
    static Backoff defaultBackoff() { return {std::chrono::seconds(1), std::chrono::minutes(5)}; }
    // The back-off of what a restart needs (a running session, an
    // authorisation, the profiles of a transaction that ended): a disk that
    // works again gets it within a minute. The default (at most 5 min)
    // suits what costs little when lost (a statistic, a cache).
    static Backoff restartStateBackoff() { return {std::chrono::seconds(1), std::chrono::minutes(1)}; }

    // Polled: saveIfDue() writes once the change has waited `delay` on `now`.
    DelayedSave(Save save, std::chrono::milliseconds delay, CountFrom countFrom, Now now = &Clock::now);
    // Timed: `timers` (which must outlive this) fires the save `delay` after
    // the change; saveIfDue() works as well.
    DelayedSave(Save save, std::chrono::milliseconds delay, CountFrom countFrom, TimerTask& timers,
                Now now = &Clock::now);
    // Stops the timer; waits for a save that is running. Does not save:
    // call flush() first when a pending change must reach the file.
    ~DelayedSave();
    DelayedSave(const DelayedSave&) = delete;
    DelayedSave& operator=(const DelayedSave&) = delete;

    // Records a change (and arms the timer when timed).
    void markDirty();
    // Whether a change is not on disk yet: it waits to be written, or a save
    // that has taken it still runs (false only once that save has written).
    bool isPending() const;
    // Drops a pending change without writing it (the data were just loaded).
    void clear();

    // Replaces the back-off of the retries (tests shorten it).
    void setBackoff(Backoff backoff);
    // How many saves in a row have failed (0 after a write).
    unsigned failuresInARow() const;

    // Writes when a change has waited `delay` (the constructor's by default)
    // and, after a failed save, the back-off has passed; returns whether
    // `save` wrote.
    bool saveIfDue();
    bool saveIfDue(std::chrono::milliseconds delay);
    // Writes a pending change at once; stops the timer.
    bool flush();
    // Records a change and writes it at once (markDirty() and flush());
    // when the write fails the change stays pending for the retries.
    bool saveChange();
    // Writes at once, also with nothing pending; an armed timer then finds
    // nothing to write.
    bool saveNow();

private:
    struct State;

    void armTimer();  // with state_->mutex held

    std::shared_ptr<State> state_;  // shared with the armed timer's callback
};

}  // namespace framework
