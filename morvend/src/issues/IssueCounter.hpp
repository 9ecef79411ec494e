#pragma once

#include "framework/DelayedSave.hpp"
#include "framework/FailingWriteLog.hpp"

#include <atomic>
#include <cstdint>
#include <string>

namespace morvend::issues {

// $STATE_DIRECTORY/Error_Counter.json, or /var/lib/evse/morvend/Error_Counter.json
// when STATE_DIRECTORY is not set.
std::string getErrorCounterPath();

// The lifetime error counter: how many issues of kind Error became active
// over the life of the device, kept across restarts in a JSON file
//
//   {
//       "ErrorsOverLifetime": "7"
//   }
//
// (the count as a decimal string; a number is read as well). Saved a fixed
// delay (30 s) after the first increment not saved yet, so that a burst
// costs one write and a crash or power cut loses at most the increments of
// that delay, however often errors come; and once more when destroyed.
//
// increment() runs on the main-loop thread; the delayed save (the
// framework's DelayedSave) runs on the timer thread. The count is one atomic
// value; the writes do not overlap, the destructor waits for a save that is
// running and no save runs after it.
class IssueCounter {
public:
    static constexpr int defaultSaveDelay_ms = 30000;

    // Count 0, then load(): a file that is not there yet (the first start)
    // logs "Persistent Error counter '%s' does not exist yet - counting from
    // 0" (priority 6); one that cannot be read or holds no count logs
    // "Failed to load persistent Error counter '%s': %s" (priority 3).
    // `timers` starts the save timers and must outlive the counter;
    // `saveDelay_ms` is the delay of a save.
    IssueCounter(framework::TimerTask* timers, std::string filePath, int saveDelay_ms = defaultSaveDelay_ms);
    // Stops the pending save timer, then saves.
    ~IssueCounter();
    IssueCounter(const IssueCounter&) = delete;
    IssueCounter& operator=(const IssueCounter&) = delete;

    std::uint32_t getCount() const { return count_.load(); }

    // Count + 1 (modulo 2^32), then starts the save timer unless it runs: a
    // burst of increments gives one write, `saveDelay_ms` after the first.
    // After a save that failed, the count is written by the retries of the
    // delayed save (1 s, 2 s, 4 s ... later), not at every increment.
    void increment();

    // Writes the file atomically (temporary file, fsync, rename). The first
    // failure logs "Failed to save the persistent Error counter to <path>:
    // <error> (tried again later)" (priority 3), the first write that works
    // again "Saved the persistent Error counter to <path> again" (6); the
    // count stays and goes out with the next try.
    void save();

    const std::string& filePath() const { return filePath_; }

private:
    void load();
    framework::DelayedSave::Outcome write();  // only through delayedSave_

    std::string filePath_;
    std::atomic<std::uint32_t> count_{0};
    framework::FailingWriteLog failures_{"the persistent Error counter"};
    framework::DelayedSave delayedSave_;  // last: gone before what its saves use
};

}  // namespace morvend::issues
