#pragma once

#include "framework/DelayedSave.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace PowerBoardManager {

// The two files that keep the connector's availability across restarts:
// the state ("availabilityState": the number, absent: 1 available) and,
// beside it, "availabilityChangeScheduled" ("1" while a change to
// unavailable waits for the end of a session, else "0"; absent: nothing
// waits). Each is written atomically.
//
// The files follow what is in effect in memory (`inMemory`, asked at every
// save): a write that failed leaves the files behind, and they are written
// again when the disk allows, after a back-off of 1 s doubling up to 1 min
// (saveIfDue(), which the owner calls every retryLook()). What the next
// start would apply from them is known at all times (nextStart()), for the
// log lines that tell an operator what a failing disk means.
//
// Threads: not thread-safe; its owner serialises the calls
// (ChargerStateLogic's action lock). isBehind() from any thread.
class AvailabilityFiles {
public:
    // What is in effect: the availability and whether a change to
    // unavailable waits.
    struct InMemory {
        std::uint32_t state = 1;
        bool scheduled = false;
    };

    // Reads both files at `stateFile` and beside it; writes nothing.
    AvailabilityFiles(std::string stateFile, std::function<InMemory()> inMemory);

    AvailabilityFiles(const AvailabilityFiles&) = delete;
    AvailabilityFiles& operator=(const AvailabilityFiles&) = delete;

    const std::string& stateFile() const { return stateFile_; }
    const std::string& scheduleFile() const { return scheduleFile_; }
    // What the files hold, as read at start or last written; the state:
    // nothing when there is no file (available).
    std::optional<std::uint32_t> storedState() const { return storedState_; }
    bool storedSchedule() const { return storedSchedule_; }

    // Write one file now; the failure (logged, and kept for
    // cannotStoreLastWrite()), empty when written.
    std::string writeState(std::uint32_t state);
    std::string writeSchedule(bool scheduled);
    // Writes what the files lack of `state` and `scheduled`, the state file
    // first; whether they hold them.
    bool write(std::uint32_t state, bool scheduled);

    // Makes the files hold what is in memory now; what cannot be written is
    // left behind (isBehind(), retried by saveIfDue()). Whether they hold it.
    bool saveNow();
    // Leaves what the files lack to the retries.
    void markBehind();
    // When the files are behind and the back-off since the last failure has
    // passed: writes them; whether this call wrote them.
    bool saveIfDue();
    // Whether the files do not hold what is in memory yet.
    bool isBehind() const { return behind_.load(); }

    // After a refused change whose state was written: the state file back
    // to `previous` (nothing: no file); else logged at error level and left
    // to the retries.
    void putBack(std::uint32_t refused, const std::optional<std::uint32_t>& previous);

    // The refusal "Cannot store the <what> in <path>: <reason>; nothing was
    // changed" of the last failed write, and of a given one.
    std::runtime_error cannotStoreLastWrite() const;
    static std::runtime_error cannotStore(const char* what, const std::string& path, const std::string& error);
    static constexpr const char* stateContent = "availability state";
    static constexpr const char* scheduleContent = "scheduled availability change";
    // The file and the reason of the last failed write.
    const std::string& lastFailedPath() const { return lastWriteFailure_.path; }
    const std::string& lastFailure() const { return lastWriteFailure_.error; }

    // What the next start would apply from the files, as a log text ("1",
    // "1 with a change to unavailable scheduled").
    std::string nextStart() const;

    // The waits between the tries of a failed write (default:
    // DelayedSave::restartStateBackoff()); retryLook() is how often the
    // owner asks saveIfDue() while the files are behind.
    void setBackoff(framework::DelayedSave::Backoff backoff);
    std::chrono::milliseconds retryLook() const { return retryLook_; }

    // The schedule file beside `stateFile`.
    static std::string schedulePathOf(const std::string& stateFile);

private:
    std::optional<std::uint32_t> loadState() const;
    bool loadSchedule() const;
    framework::DelayedSave::Outcome save();

    const std::string stateFile_;
    const std::string scheduleFile_;
    const std::function<InMemory()> inMemory_;
    std::optional<std::uint32_t> storedState_;  // nothing: no state file (available)
    bool storedSchedule_ = false;
    struct WriteFailure {
        const char* content = "";  // stateContent, scheduleContent
        std::string path;
        std::string error;
    };
    WriteFailure lastWriteFailure_;
    // Marked while the files lag behind memory.
    framework::DelayedSave unsaved_;
    // The files lag behind memory (a write failed) until a save has written them.
    std::atomic<bool> behind_{false};
    std::chrono::milliseconds retryLook_;
};

}  // namespace PowerBoardManager
