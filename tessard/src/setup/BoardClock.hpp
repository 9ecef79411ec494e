#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace PowerBoardManager {

// The board's clock ("ST" of the EVSE status) as evidence that the board has
// started anew. tessard sets the clock ("systime") to the wall clock's
// seconds; while the board runs it only moves forward from there, and a
// board that starts anew starts it again from 0. So a reading well below the
// reading before, or below a value tessard set since, shows a reboot of the
// board: also one while tessard was away, when the floor comes from the
// record of this boot (seed()).
//
// A board that reports no clock (its "ST" stays 0, whatever it is set to)
// shows nothing: a reading counts as evidence only once the board has shown
// that it keeps the time it is set to (a reading at or above a value set).
// A second reboot shown before the board kept the time set since the first
// releases that until it is shown again: a board that stops keeping its
// time gives two reboots, not one at every reading after each set. A value
// tessard sets below the board's reading (a clock that ran fast) is the new
// floor, so setting the clock back is no reboot, and neither is a reading
// less than `tolerance` below the floor (a board that resyncs its clock).
//
// Fed in the order of the board's exchanges (the command worker): onSet
// after each acknowledged "systime", onReading after each EVSE status.
// Threads: every operation takes the object's lock only; any thread.
class BoardClock {
public:
    using Clock = std::chrono::steady_clock;

    // A clock that goes back by less than this shows no reboot.
    static constexpr std::uint64_t tolerance_s = 60;

    // The last evidence: the floor before and the reading that fell below
    // it, and when the reading before it was made (the board had not
    // started anew by then).
    struct Evidence {
        std::uint64_t before_s = 0;
        std::uint64_t now_s = 0;
        Clock::time_point since{};
    };

    // The floor a start takes from the record of this boot: the value an
    // earlier start of tessard set last, which that board kept. Readings
    // below it show a reboot while tessard was away.
    void seed(std::uint64_t floor_s);
    // tessard has set the clock to at least `set_s` (the board acknowledged).
    void onSet(std::uint64_t set_s);
    // A reading of the clock made at `at`; whether it shows a reboot (then
    // counted).
    bool onReading(std::uint64_t clock_s, Clock::time_point at = Clock::now());

    // Reboots shown since the start; the last one's evidence.
    std::uint64_t reboots() const;
    std::optional<Evidence> lastEvidence() const;
    // Whether a reading now would be evidence: the board has shown that it
    // keeps the time it is set to, or the record of this boot gave a floor.
    bool tells() const;
    // The value set last, once the board has shown that it keeps its time:
    // what the record keeps for the next start. None before.
    std::optional<std::uint64_t> keptFloor() const;

private:
    mutable std::mutex mutex_;  // guards the fields below
    std::optional<std::uint64_t> floor_;  // the clock cannot read less unless the board started anew
    std::optional<std::uint64_t> set_;    // the value set last
    bool keepsTime_ = false;  // a reading at or above a value set was seen
    bool keptSinceReboot_ = true;  // ... since the last reboot shown
    Clock::time_point lastReading_{};
    std::uint64_t reboots_ = 0;
    std::optional<Evidence> last_;
};

}  // namespace PowerBoardManager
