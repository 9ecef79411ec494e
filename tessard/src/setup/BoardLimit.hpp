#pragma once

#include <kex/Units.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace PowerBoardManager {

// What the board reports as its current limit once it was sent `limit`:
// "curr_lim" carries tenths of an ampere, truncated, and 0 below the
// library's minimum.
Units::Current reportedAs(const Units::Current& limit);

// The board's current limit: what tessard wants it to hold, what the board
// acknowledged or reported of it, and the rules that decide from these what
// is held and what goes to the board next. It sends nothing and reads
// nothing itself: its owner (PowerBoardSetup) sends what nextSend() says and
// hands in what happened (the frame going out, its acknowledgement, its
// failure), every reading of the board's limit (read()) and every sign that
// the board may have lost it (unanswered(), startedAnew(), fellBack()).
//
// The limit wanted: the one given last (give()); before one is given, the
// one the board held at the first reading since the start, no higher than
// the one wanted before the start (setBefore(): a board that started anew
// while tessard was away reports its reset limit).
//
// What the board has:
// - known: the limit it acknowledged or reported last, as it reports it
//   (none: unknown);
// - the ceiling: the highest limit it may have (none: any). held() is true
//   while the ceiling is no higher than the limit wanted.
//
// The rules, each an input and what it changes:
//
//   input                                  known          ceiling          else
//   ------------------------------------   ------------   --------------   ----------------------------------
//   acknowledgement of a limit sent        the limit      the limit (*)    not when a sign of a reset came
//                                                                          after its frame went out; read back
//   send failed                            none           raised to it     (the board may have taken it or not)
//   exchange unanswered                    none, when     none             a reset limit read next is a reset
//                                          its frame                       (a suspicion of the board ends)
//                                          was the limit
//   sign of a start anew                   none           none             the suspicion, and a board's keeping
//                                                                          another limit, end unless the sign is
//                                                                          the reset limit's own (below)
//   fallback to the lost-link settings     none           none             the limit goes again, whatever a
//                                                                          reading says before it is sent; its
//                                                                          default limit read next is no reset
//   reading R, R == known                  R              R                confirms an acknowledgement: the
//                                                                          board takes its limits again (**)
//   reading R, R != known                  R              R                changed: see below
//
// A reading that changed what is known:
// - the board's reset limit after another it acknowledged: it started anew
//   (reset evidence returned). A second such reading right after the limit
//   went again (nothing else between) makes it a board that keeps its
//   reset limit (**): warned once, no reset;
// - the reset limit after another it reported: it lost it, reset evidence;
// - the reset limit after a fallback to the lost-link settings (the board's
//   default limit is its reset limit), until a reading shows another: no
//   reset, but a limit above the one wanted (below) when it is one;
// - above what it acknowledged or reported and above the limit wanted (not
//   the reset limit): a board that keeps a higher limit (**), warned once
//   for each episode; no reset (a reset gives the reset limit);
// - any other value: what it has now; the limit goes again when it is not
//   the one wanted.
//
// (*) (**) A board that keeps another limit than the one it acknowledged:
// its reset limit ("it does not take its limits", Keeps::ResetLimit), or a
// higher one ("it does not hold its limit", Keeps::HigherLimit). From then
// on an acknowledgement raises no ceiling (*), so the limit counts as held
// only once a reading shows it; its charger goes off and stays off
// meanwhile (offForLimit(), ChargerSwitch), and the owner reads the limit
// at every status poll. The read-back of a limit sent to it, and the status
// poll's readings (WhileOff), that show the limit it showed at the reading
// before change nothing but the ceiling, so the limit goes again only after
// a reading of the configuration poll or the set-up (once for each, not in
// a loop), or once it went last longer ago than the resend pace (a board
// that takes its limits again once it is sent one gets it within that
// pace). One that shows another limit is judged as any reading.
// A reading that shows the limit it acknowledged ends the episode
// (**): it takes its limits again. A reset limit read while it keeps a
// higher limit is a reset, as one read while nothing is amiss.
//
// The read-back: every limit the board acknowledges is read back (its owner
// queues the read as the next exchange), whichever way it went, so that
// what the board holds reaches the store at once. A board that acknowledged
// a lower limit and kept a higher one is then off within two exchanges (the
// read-back, then the "disable"). A read of the limit queued before a limit
// that is to be sent does not go ahead of it (readDue()): a run of limits
// sent back to back shares the read-back of the last, and the draw's read
// waits for the read-back of the limit that goes.
//
// The current drawn (drawn()): a car must follow a lower limit within a
// follow time of the board taking it (IEC 61851-1 gives 5 s after the duty
// cycle changes). A status reading that shows a phase drawing more than the
// margin above the limit wanted, beyond that time, is a sign that the
// board's limit is not the one wanted (unless a limit is to be sent anyway,
// whose read-back judges the board): the owner reads the limit at once
// and it is judged as any reading (a higher one: the board keeps a higher
// limit). Once asked, the same draw asks again only when the limit wanted
// or the board's limit changed since (at most once per follow time): a car
// that reports more than a limit the board holds (its meter, say) costs one
// read per episode, and the configuration poll reads the limit anyway.
// The same follow time after the board took a limit above 0 after a 0 (the
// end of a pause, resuming()), a car may still draw nothing and its charger
// show idle: no sign that the board lost its "enable".
//
// behind(): a limit is to be sent: one given to be sent whatever the board
// has (forced), or the board is not known to have the one wanted, or not
// known to hold it since an exchange went unanswered (no ceiling).
//
// Threads: every operation takes the object's lock, briefly, and never
// blocks on the board; any thread, the command worker too. awaitBrought()
// blocks its caller until the limit it gave was sent.
class BoardLimit {
public:
    using Clock = std::chrono::steady_clock;

    // --- the limit wanted ----------------------------------------------

    // The limit wanted before the start, as recorded (none: not known).
    void setBefore(std::optional<Units::Current> before);
    // Gives `limit` as the limit wanted: `forced`, it is sent whatever the
    // board is known to have. Returns its number (the limits given so far).
    std::uint64_t give(const Units::Current& limit, bool forced);
    // The one given last, else the one held at the first reading.
    std::optional<Units::Current> wanted() const;

    // --- a send ------------------------------------------------------------

    struct Send {
        Units::Current limit;   // the limit wanted, to the milliampere
        Units::Current sent;    // as the board reports it
        std::uint64_t given = 0;  // the limits given when it was taken
        std::uint64_t epoch = 0;  // what was known when it was taken (the token before any frame)
    };
    // What to send now: the limit wanted when behind(), or with `always`
    // whenever one is wanted. None: nothing to send (the limits given so far
    // count as brought).
    std::optional<Send> nextSend(bool always);
    // On the command worker, as the frame goes out: what is known then (the
    // token the acknowledgement is judged against).
    std::uint64_t sending(const Send& send);
    // On the command worker, once the board acknowledged it (token of
    // sending()). Its owner reads it back next (see above).
    void acknowledged(const Send& send, std::uint64_t token);
    // Whether a read of the limit queued earlier still goes out as its turn
    // comes: the read-back of the `readBackOf`-th limit given, or (none) a
    // read for the current drawn. Not while a limit is to be sent that is
    // not the one read back: its own read-back follows it.
    bool readDue(std::optional<std::uint64_t> readBackOf) const;
    // Its send failed after its retries (token of the last sending(), else
    // the send's epoch): what the board has is unknown, no higher than the
    // higher of the two it may have. The caller that gave it hears
    // `failure`.
    void failed(const Send& send, std::uint64_t token, std::exception_ptr failure);
    // The send is over: `acknowledged`, or not sent / not tried again (the
    // limit stays to be sent).
    void ended(const Send& send, bool acknowledged);
    // Waits until the `given`-th limit was sent or overtaken by a later one;
    // rethrows the failure of its send. False when `stopped` said so first
    // (checked whenever wake() is called).
    bool awaitBrought(std::uint64_t given, const std::function<bool()>& stopped);
    // Wakes awaitBrought() to look at `stopped`.
    void wake();

    // --- signs from the board ------------------------------------------

    // An exchange with the board went unanswered.
    void unanswered();
    // Any sign that the board started anew (`evidence` says which) or was
    // out of sight (empty): what it has is unknown.
    void startedAnew(const std::string& evidence);
    // The board fell back to its lost-link settings: what it has is unknown,
    // and the limit wanted goes again (as one given forced).
    void fellBack();

    // Which reading of the board's limit.
    enum class Reading {
        SetUp,        // a set-up's reading of the board (the first since the start sets the limit wanted)
        AfterSilence,  // the board answered again after an exchange that failed
        AfterLimit,   // a limit sent was acknowledged
        AtPoll,       // the configuration poll, the settings' own check, or a draw above the limit
        WhileOff,     // a status poll's, while the charger is off for a limit the board does not hold
    };
    struct Verdict {
        // Another limit than known, taken as the board's.
        bool changed = false;
        // The limit was to be sent again: the follower is to look.
        bool follow = false;
        // The board is back at its reset limit after another: it started
        // anew since it last showed that other one.
        std::optional<std::string> resetEvidence;
        // A set-up's first reading since the start: the limit wanted was
        // taken from it (to be recorded).
        bool first = false;
    };
    // The board reports `reported` as its current limit, its reset limit
    // being `resetLimit` (on the command worker, as the reading comes in).
    // Logs what it tells.
    Verdict read(const Units::Current& reported, const Units::Current& resetLimit, Reading reading);
    // The board reports the limit wanted, from a reading that may be older
    // than what is known: only when it last did is taken.
    void sawWanted();
    // A status reading shows `drawn` (the highest phase current) at `at`:
    // whether the board's limit is to be read now (see above). Logs the
    // first read of each episode.
    bool drawn(const Units::Current& drawn, Clock::time_point at);
    // The follow time of a car and the margin above the limit wanted that a
    // reading must show (defaults: 5 s, 1000 mA).
    void setDrawRule(std::chrono::milliseconds follow, const Units::Current& margin);
    // How often the status poll's readings send the limit again to a board
    // that keeps another limit (default 10 s).
    void setResendPace(std::chrono::milliseconds pace);

    // --- what is held ----------------------------------------------------

    // Whether the board holds a limit no higher than the one wanted (true
    // while none is wanted).
    bool held() const;
    // Whether the board's limit, as it acknowledged or reported it last, is
    // what `current` sets, and held.
    bool holds(const Units::Current& current) const;
    // Whether a limit is to be sent (see above).
    bool behind() const;
    // What the board keeps in place of the limits it acknowledges (see
    // above): nothing amiss, its reset limit, or a higher limit.
    enum class Keeps { Nothing, ResetLimit, HigherLimit };
    Keeps keeps() const;
    // Whether the board keeps another limit than the ones it acknowledges
    // and holds none no higher than the one wanted: its charger is to stay
    // off until a reading shows the limit.
    bool offForLimit() const;
    // The limit the board acknowledged or reported last; none while unknown.
    std::optional<Units::Current> known() const;
    // When the board last reported the limit wanted (or acknowledged it).
    Clock::time_point seen() const;
    // Whether the board took a limit above 0 after a limit of 0 (a pause)
    // less than the follow time before `at`.
    bool resuming(Clock::time_point at) const;

private:
    // What acknowledgements count for.
    enum class Acks {
        Count,             // they are what the board holds
        Suspect,           // a reading right after one showed the reset limit: a reset, once
        KeepsResetLimit,   // the board keeps its reset limit whatever it acknowledges
        KeepsHigherLimit,  // the board keeps a limit above the one it acknowledged
    };
    static bool distrusted(Acks acks) { return acks == Acks::KeepsResetLimit || acks == Acks::KeepsHigherLimit; }

    std::optional<Units::Current> wantedLocked() const;
    bool behindLocked(const Units::Current& wanted) const;
    bool heldLocked() const;
    void forgetLocked();
    void broughtLocked(std::uint64_t given, std::exception_ptr failure);
    // The reading R changed what is known from `before`: the reset evidence
    // and the episodes of a board that does not take its limits.
    std::optional<std::string> judgeChangeLocked(const Units::Current& reported, const Units::Current& resetLimit,
                                                 const std::optional<Units::Current>& before, bool beforeAcknowledged);
    // A set-up's first reading since the start; whether this is it.
    bool takeFirstReadLocked(const Units::Current& reported);

    mutable std::mutex mutex_;  // guards every field below
    std::condition_variable broughtChanged_;

    std::optional<Units::Current> set_;     // the limit given last; none until tessard is given one
    std::optional<Units::Current> read_;    // the board's, as a set-up first read it since the start
    std::optional<Units::Current> before_;  // wanted before the start, as recorded
    std::optional<Units::Current> known_;
    std::optional<Units::Current> ceiling_;
    bool knownByAck_ = false;  // known_ was acknowledged, and no reading has shown it since
    bool fellBack_ = false;    // it fell back to its lost-link settings, and no reading has shown another limit
    std::optional<Units::Current> lastRead_;  // what the last reading showed
    Clock::time_point sentAt_{};               // a limit was acknowledged or failed last then
    std::chrono::milliseconds resendPace_{10000};
    Acks acks_ = Acks::Count;
    // The evidence of the reset limit read right after an acknowledgement
    // (Acks::Suspect), until its own startedAnew() comes.
    std::string suspectEvidence_;
    // The state warned of last, until the board takes its limits again: one
    // warning for each episode.
    Acks warned_ = Acks::Count;
    std::optional<Units::Current> inFlight_;  // the limit whose frame is out
    std::uint64_t epoch_ = 0;   // changes of what is known
    std::uint64_t given_ = 0;   // limits given so far
    bool forced_ = false;       // the limit given last goes out whatever the board is known to have
    std::uint64_t brought_ = 0;      // the given limit the follower was done with last ...
    std::exception_ptr failure_;     // ... and the failure of its send
    Clock::time_point seen_{};       // the board last reported the limit wanted then
    // The current drawn: when the board last took a lower limit, the rule,
    // and the episode of a draw above the limit wanted.
    Clock::time_point loweredAt_{};
    std::chrono::milliseconds follow_{5000};
    Units::Current margin_{1000};
    bool drawAbove_ = false;                    // the last reading showed a draw above the limit
    std::optional<Clock::time_point> drawReadAt_;  // the limit was read for it then ...
    // ... with this limit wanted and this one known (none: unknown), as the
    // board reports them.
    std::pair<std::int32_t, std::optional<std::int32_t>> drawReadFor_{};
    std::optional<Clock::time_point> resumedAt_;  // the board took a limit above 0 after a 0 then
    // Notes that the board now has `now` after `before` (at `at`): the end
    // of a pause.
    void notePauseEndLocked(const std::optional<Units::Current>& before, const Units::Current& now,
                            Clock::time_point at);
};

}  // namespace PowerBoardManager
