#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace PowerBoardManager {

// What the board's status readings say of the "enable" it acknowledged
// last. A board that has its "enable" reports its charger ready (1) or
// charging (2) under a vehicle; idle (0) under a vehicle, once the board has
// had the time of its own step after the "enable" (the settle time), it no
// longer has it: it came back from a reset with its charger off (a board
// without a clock, or one that reset between two readings, shows nothing
// else).
//
// An idle episode begins with the first such reading: the enable is lost
// (Verdict::Lost, loss 1), and the owner takes it as a reset, sets the board
// up again and has the "enable" go again. A board that is idle again after
// that "enable" has reset again, or does not switch its charger on at all;
// the readings cannot tell the two apart. So each further loss is taken as
// a reset again, at a pace (Pace): the second at once, the third after
// `third`, every later one after `later`. The third after an exchange that
// went unanswered since the "enable" (the board was deaf, as one that starts
// anew is) is taken at once. So a board that never switches its charger on
// gets one "enable" per `later` (and the set-up before it), whether or not
// it answers every exchange, and a board that resets again and again
// charges again within the pace of the last loss.
// The episode ends with a reading of the charger on, or of no vehicle, and
// when no loss came for twice the later pace (the charger was switched off
// meanwhile, say): a loss after that begins a new one.
//
// It only judges; what is to be done is the owner's. Not thread-safe: its
// owner (ChargerSwitch) calls it under its lock.
class EnableWatch {
public:
    using Clock = std::chrono::steady_clock;

    struct Pace {
        std::chrono::milliseconds settle{1500};  // the board's own step after an "enable"
        std::chrono::milliseconds third{10000};  // the wait before the third loss is taken
        std::chrono::milliseconds later{60000};  // the wait before every later one
    };

    // A status reading of the board's charger.
    struct Reading {
        bool idle = false;     // ChargerState 0
        bool vehicle = false;  // PilotState 1 or 2
        Clock::time_point at{};
    };

    struct Verdict {
        enum Kind {
            Kept,   // nothing against the "enable" (or nothing to judge, or a loss that waits for its turn)
            Lost,   // the board no longer has it: a reset since `since`
            Ended,  // an episode with repeated losses ended: the board shows its charger on, or no vehicle
        } kind = Kept;
        // Lost: the board last showed the "enable" (or acknowledged it) then.
        Clock::time_point since{};
        // Lost: the loss's number in its episode (1: the first).
        unsigned loss = 0;
        // Lost or Kept: a loss waits for its turn until then (the first reading
        // that finds it waiting says so; none otherwise).
        std::optional<Clock::time_point> waitsUntil;
        // Ended: the charger is seen on (else: no vehicle).
        bool seenOn = false;
    };

    EnableWatch() = default;
    explicit EnableWatch(const Pace& pace) : pace_(pace) {}

    void setPace(const Pace& pace) { pace_ = pace; }
    const Pace& pace() const { return pace_; }

    // The board acknowledged an "enable" at `at`.
    void enabled(Clock::time_point at);
    // What the board has of its switch is no "enable" it acknowledged: told
    // "disable", a command pending, or forgotten (a reset, a lost link).
    void notEnabled();
    // An exchange with the board went unanswered.
    void unanswered();
    // Judges a reading (see above).
    Verdict onReading(const Reading& reading);

    // The losses of the episode now (0: none).
    unsigned losses() const { return losses_; }

private:
    // The wait before loss number `loss` is taken.
    std::chrono::milliseconds waitBefore(unsigned loss) const;

    Pace pace_;
    std::optional<Clock::time_point> enabledAt_;  // the "enable" acknowledged last, while the board has it
    Clock::time_point enabledSeen_{};  // a reading last showed it (charger on under a vehicle)
    std::uint64_t enables_ = 0;        // "enable"s acknowledged
    bool silentSinceEnable_ = false;   // an exchange went unanswered since the last "enable"
    // The episode: its losses, the "enable" count at the last one taken, and
    // the moment the next one is taken (while it waits).
    unsigned losses_ = 0;
    std::uint64_t lostAt_ = 0;
    Clock::time_point lastLossAt_{};
    std::optional<Clock::time_point> nextAt_;
};

}  // namespace PowerBoardManager
