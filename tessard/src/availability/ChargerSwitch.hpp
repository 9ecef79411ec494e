#pragma once

#include "tessard/src/availability/EnableWatch.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace PowerBoardManager {

// The charger's enable and disable as the board is told them (KEX "enable"
// and "disable" through its path, ahead of the queued commands: the one way
// "enable" reaches the board). It remembers what the board was told and
// acknowledged last; a command that failed leaves that unknown (pending),
// so a lost "disable" cannot leave the charger enabled.
//
// It also has a thread of its own, the follower: follow() wakes it, and it
// runs its owner's pass (start()) until a pass sends nothing more. The pass
// asks the owner's rule what the board is to be told now and brings the
// board there with bringTo(). So what arrives while a command waits for the
// board never waits for that command: it only wakes the follower, whose next
// pass, right after the command, corrects a decision the inputs have
// overtaken.
//
// With a command path (the PowerBoard's command queue) the
// follower's command is the board's next exchange after the input that
// asked for it: follow() holds the queued polls and settings back until the
// pass that it woke has queued its command or found none needed, and an
// "enable" is decided again as it goes out, so that an input that came
// while it waited turns it into a "disable".
//
// The path may carry the board's current limit, the other output the
// follower keeps: the pass brings it to the limit wanted (bringLimit()),
// and every "enable" has the limit wanted right before it, in an exchange
// of its own that the board answered, whatever the board is believed to
// hold (a board that started anew unseen is at its reset limit). The
// "enable" then goes out only while the board has acknowledged a limit no
// higher than wanted (limitHeld()), decided as it goes out. And the limit
// goes out again as the exchange right after the "enable": a board that
// started anew between the two, which only an "enable" can switch on at
// its reset limit, holds it for that one exchange at most.
//
// What the board reports is compared with what it was told (EnableWatch):
// a status reading that shows the charger idle under a vehicle (onReading()),
// while the board acknowledged an "enable" last and has had the time of its
// own step since, means that the board no longer has that "enable": it came
// back from a reset with its charger off. The owner takes it as a reset; a
// loss again after the "enable" went again is taken so at a slower pace.
//
// Threads: set() and bringTo() block for the command's retries; their
// callers run them one at a time (ChargerStateLogic's action lock, which
// the pass takes too). follow(), isPending(), told() and onReading() from
// any thread, follow() and onReading() also from the command worker.
class ChargerSwitch {
public:
    // How the follower's commands reach the board: `send` always, `hold`
    // and `release` both or neither.
    struct Path {
        // Hold the queued polls and settings back, and let them go again
        // (holds count; never blocks on the board).
        std::function<void()> hold;
        std::function<void()> release;
        // Sends "enable" when `enable` and `stillWanted()` (empty: true)
        // say so as the command goes out, else "disable"; `sent` is true
        // for "enable" once known (also when it then throws the command's
        // failure).
        std::function<void(bool enable, const std::function<bool()>& stillWanted, bool& sent)> send;
        // The board's current limit, when the follower keeps it too (empty:
        // no limit to follow). `bring` sends the limit wanted when the board
        // is not known to have it and waits: true acknowledged, false
        // failed, none nothing to send. `first` sends it whatever the board
        // is known to have (right before and right after an "enable"), each
        // attempt taken only while its argument (the enable's
        // `stillWanted`) says so: true once the board acknowledged it (an
        // acknowledgement that a reading or a sign of a reset voided
        // meanwhile too: `held` tells whether it counts); false when it
        // failed, did not go out, or was not tried again after an attempt
        // that went unanswered; none: no limit is wanted. `held`: whether
        // the board has acknowledged a limit no higher than wanted (never
        // blocks). `behind`: whether a limit is still to be sent.
        // `offForLimit`: whether the board keeps another limit than the ones
        // it acknowledges, above the one wanted (its charger goes off first
        // and stays off until a reading shows the limit; empty: never).
        struct Limit {
            std::function<std::optional<bool>()> bring;
            std::function<std::optional<bool>(const std::function<bool()>& stillWanted)> first;
            std::function<bool()> held;
            std::function<bool()> behind;
            std::function<bool()> offForLimit;
        } limit;
    };

    // The path's `send` is required (std::invalid_argument without it).
    explicit ChargerSwitch(Path path);
    // stop().
    ~ChargerSwitch();
    ChargerSwitch(const ChargerSwitch&) = delete;
    ChargerSwitch& operator=(const ChargerSwitch&) = delete;
    // Starts the follower with `pass`: one look at what the board is to be
    // told, whether a command went out (then it looks again at once).
    void start(std::function<bool()> pass);
    // Wakes the follower for another pass (one more when a pass runs now),
    // holding the path's ordinary commands back until it has looked. Never
    // blocks on the board. Ignored before start() and after stop().
    void follow();
    // Waits until the follower has no pass to run.
    void awaitFollowed();
    // Ends the follower after its pass, letting a hold go; idempotent. Not
    // from a pass.
    void stop();

    // Sends enable (true) or disable now, an enable decided again as it goes
    // out by `stillWanted` (the inputs; empty: true) and limitHeld(); throws
    // the command's failure, and the switch is pending then. An enable has
    // the path's limit sent first (Path::Limit::first), itself only while
    // `stillWanted`; when the board does not take it, or it did not go out,
    // "disable" goes out in the enable's place and this returns false. It
    // returns false too when the "enable" went out as "disable" while the
    // board holds no limit it acknowledged and none is left to send (a
    // board that takes no limit); else true. An "enable" that went out has
    // the limit sent again as the next exchange, while `stillWanted` (else
    // the "disable" wanted goes next, from the follower's next pass).
    bool set(bool enable, const std::function<bool()>& stillWanted = {});
    // Sends `wanted` when the board was told otherwise, or a command failed
    // before (logged at info as sent again, or in its place); nothing leaves
    // the board as it is. Whether a command went out and succeeded (false as
    // set() says for an "enable"); a failure is logged at warning and left
    // pending.
    bool bringTo(std::optional<bool> wanted, const std::function<bool()>& stillWanted = {});
    // Whether bringTo(wanted) would send a command.
    bool needs(bool wanted) const;
    // The board may have its charger otherwise than it was told (a set-up
    // after a lost link or a reboot of the board): the next bringTo() sends
    // what is wanted whatever was told before, also when a command that is
    // at the board now succeeds. Never blocks (the command worker calls it).
    void forget();
    // The limit's steps of the path (see Path::Limit); without a limit:
    // none, true and false.
    std::optional<bool> bringLimit() const { return path_.limit.bring ? path_.limit.bring() : std::nullopt; }
    bool limitHeld() const { return !path_.limit.held || path_.limit.held(); }
    bool limitBehind() const { return path_.limit.behind && path_.limit.behind(); }
    bool offForLimit() const { return path_.limit.offForLimit && path_.limit.offForLimit(); }

    using Clock = EnableWatch::Clock;
    // The board's charger as a status reading shows it, and what that says
    // of the "enable" the board acknowledged last (EnableWatch).
    using Reading = EnableWatch::Reading;
    using Verdict = EnableWatch::Verdict;
    // Compares a status reading with what the board was told (see above).
    // Never blocks on the board.
    Verdict onReading(const Reading& reading);
    // An exchange with the board went unanswered (on the command worker): a
    // board deaf after an "enable" has started anew. Never blocks.
    void onUnanswered();
    // The board's own step after an "enable", and the pace of the losses
    // after the first (EnableWatch::Pace).
    void setEnablePace(const EnableWatch::Pace& pace);
    EnableWatch::Pace enablePace() const;
    // Whether the board has not acknowledged the last enable or disable.
    bool isPending() const { return pending_.load(); }
    // What the board acknowledged last; none while unknown.
    std::optional<bool> told() const;

private:
    void run();
    // Lets the path's ordinary commands go when this holds them. Needs followMutex_.
    void releaseLocked();

    const Path path_;

    // Guards told_, lost_, forgotten_ and watch_.
    mutable std::mutex toldMutex_;
    std::optional<bool> told_;       // written by set() and forget() only
    std::optional<bool> lost_;       // the command not acknowledged, while pending
    std::uint64_t forgotten_ = 0;    // forget() calls
    // What the readings say of the "enable" told_ holds.
    EnableWatch watch_;
    std::atomic<bool> pending_{false};

    std::mutex followMutex_;  // guards the fields below
    std::condition_variable followed_;
    std::function<bool()> pass_;
    bool wanted_ = false;   // a pass is asked for
    bool running_ = false;  // a pass runs
    bool holding_ = false;  // the path's ordinary commands are held for a pass
    bool stopping_ = false;
    std::thread follower_;
};

}  // namespace PowerBoardManager
