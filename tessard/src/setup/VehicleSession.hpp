#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace PowerBoardManager {

// The identity of the vehicle at the connector (published as the
// connector's VehicleSession): which plug-in the connector is at, or awaits.
// gatewarden binds an authorisation, and morvend a transaction, to the
// identity when they begin, and both end what belongs to another one; so a
// car that came in place of another never charges on the earlier driver's
// authorisation nor in the earlier transaction.
//
// The identity is the first 16 bytes of SHA-256 over "<boot>/<epoch>/<n>",
// 32 lower-case hexadecimal digits:
//
// - boot: this boot's id; when it is not known, a random nonce made at the
//   start (nothing resumes across a restart then);
// - epoch: a number kept in the record, a fresh random one whenever a new
//   count series begins: the board's plug-cycle count goes down (a reset or
//   replaced board), appears or vanishes, the board shows that it has
//   started anew (its clock went back, BoardClock, or it lost what it was
//   told), and at a start without a readable record of this boot. So the
//   identities of an earlier count series never come back within the boot,
//   also when a start could not store the series it began or lost the
//   record (no later start can pick its epoch);
// - n: the board's plug-cycle count (one more at every plug-in; the third
//   number of its "statistics" reply) while a vehicle may have been at the
//   connector since that count was read, and the count + 1 once a reading
//   after it showed the connector empty (the plug-in the connector awaits:
//   a tap at an empty connector belongs to the next car, and one plug-in
//   since then keeps the identity). "-" for a board that reports no count
//   (KEX revision before 0AB): one identity per boot and epoch.
//
// So the identity changes when a reading shows the connector empty after a
// vehicle, and when the count moves under a vehicle (another car between two
// polls) or moves by more than one; a vehicle read but not counted yet keeps
// it until its count is read. It never goes back to an earlier value.
//
// A board that starts anew while tessard watches it (onReset(): its clock
// went back, its count went down, it lost the limit it was told) begins a
// new count series at the next EVSE status reading. When the readings show
// a vehicle right before the reset and right after it, no two readings
// farther apart than the reset bridge (setResetBridge(), 8 s by default),
// no other car can have taken its place: the new series carries the
// vehicle's identity on (the record's "Carried"), so its authorisation and
// its transaction go on. Otherwise the vehicle there counts as another one.
// The board's own silence between two readings (onBoardSilence(): a board
// deaf as it starts anew) is left out of their gap when it is no longer
// than the silence bound (6 s by default: what the attempts of one exchange
// span at the link's defaults); a longer silence is left out not at all,
// so that a board silent for longer than a car takes to leave and another
// to plug in never bridges a swap.
// The count the board reports next is the new series' base, unless it
// moved up (a plug-in since).
//
// It follows the record, which is kept across restarts in one file (in the
// runtime directory: it belongs to this boot), written atomically whenever
// it changes: this boot's id, the epoch, the count, whether a vehicle may
// have been at the connector since the count, the board's clock as tessard
// set it last, the identity the charger was last switched on for, and the
// current limit tessard wanted (a board that starts anew while tessard is
// away gets no higher one at the start, PowerBoardSetup). After
// every set-up atSetUp() compares the identity the record implies with the
// identity now (judge()): the charge at the connector goes on only when
// they are the same and the charger, when on, was switched on for it, or
// when there is nothing to end (no vehicle and the charger off); another
// boot, an unknown boot id, no readable record or a board that started anew
// end it as well.
//
// A write that fails is tried again at every status poll (retryStore())
// until it succeeds, so that a restart soon after a disk fault finds the
// record current; a failure is logged once per streak. A file that was
// removed or changed behind tessard's back is written again at the next
// status poll as well.
//
// Threads: judge() and identity() are pure; the others take the object's
// lock and may be called from any thread (the set-up, the command worker,
// the streams). Writing the file blocks the caller for one atomic write.
class VehicleSession {
public:
    // What the file holds.
    struct Record {
        std::string bootId;
        std::uint64_t epoch = 0;
        std::optional<std::uint64_t> plugCycles;  // none: the board reported no count
        // Whether a vehicle may have been at the connector since plugCycles
        // was read; false once a reading after it showed none. A record
        // without it (an older file) counts as true.
        bool vehicle = true;
        // The board's clock as tessard set it last (BoardClock::keptFloor);
        // none while not known.
        std::optional<std::uint64_t> boardClock;
        // The identity the charger was last switched on (or kept on) for;
        // empty while not known.
        std::string chargerOnFor;
        // An identity carried over into this count series (a board that
        // started anew under the vehicle): it stands for the identity that
        // `carriedFor` names, the one the series' numbers make, as long as
        // they make that one. Empty: none.
        std::string carried;
        std::string carriedFor;
        // The current limit tessard wanted the board to hold, in mA, as
        // it last changed; none while not known (a record of an earlier
        // version).
        std::optional<std::int32_t> currentLimit;
    };

    // What the board shows once it has been read at a set-up.
    struct BoardNow {
        std::optional<std::uint64_t> plugCycles;  // none: the board reports no count
        bool vehicle = false;    // PilotState 1 or 2
        bool chargerOn = false;  // ChargerState other than 0
        // The board has shown that it started anew since the set-up before
        // (BoardClock), or since the record when this is a start: what the
        // evidence was ("its clock went back from ... s to ... s"); empty:
        // none.
        std::string startedAnew;
        // Whether the board started anew since cannot be told (it keeps no
        // clock): why; empty: it can. It counts as having started anew.
        std::string mayHaveStartedAnew;
    };

    // What becomes of the charge at the connector at a set-up.
    struct Verdict {
        // The charge belongs to an earlier session: the charger goes off and
        // an authorisation not read yet counts as 0.
        bool endsCharge = false;
        // Why, for the log; empty when the charge goes on as the board has it.
        std::string reason;
    };

    using Clock = std::chrono::steady_clock;
    // A fresh epoch for a new count series.
    using FreshEpoch = std::function<std::uint64_t()>;
    // The reset bridge, and the silence bound, by default.
    static constexpr std::chrono::milliseconds defaultResetBridge{8000};
    static constexpr std::chrono::milliseconds defaultSilenceBound{6000};
    // Random epochs (the default).
    static std::uint64_t randomEpoch();

    // The identity that `record` implies for `boot` (a boot id or a nonce):
    // the one carried over while it applies, else the one its numbers make.
    static std::string identity(const std::string& boot, const Record& record);
    // The record after a set-up of boot `bootId` that read `now`, following
    // `stored` (none: no readable record); a new count series takes the
    // epoch `fresh` gives, and so does a record that does not follow one of
    // this boot. `ownRecord`: `stored` was made by this start (a set-up
    // after a lost link), so it continues also when the boot id is not
    // known.
    static Record next(const std::optional<Record>& stored, const std::string& bootId, const BoardNow& now,
                       bool ownRecord = false, const FreshEpoch& fresh = randomEpoch);
    // The verdict for `stored` on boot `bootId` (empty: unknown) with the
    // board as `now` shows it; `ownRecord` as for next(). `boot` is what the
    // identities were made with (default: `bootId`).
    static Verdict judge(const std::optional<Record>& stored, const std::string& bootId, const BoardNow& now,
                         bool ownRecord = false, const std::string& boot = {});

    // Reads the record at `path`, and when there is no file there, at
    // `earlierPath` (where an earlier version kept it; empty: nowhere): none
    // when there is no file, when it is no regular file (opened without
    // blocking and not read, so that a FIFO there cannot hold the start) or
    // cannot be read, or when it does not parse, the last three logged at
    // warning. `bootId` is this boot's (empty: unknown; a random nonce takes
    // its place in the identity). Writes go to `path` only; the first that
    // succeeds removes the file at `earlierPath`.
    VehicleSession(std::string path, std::string bootId, std::string earlierPath = {},
                   FreshEpoch fresh = randomEpoch);

    VehicleSession(const VehicleSession&) = delete;
    VehicleSession& operator=(const VehicleSession&) = delete;

    // At the end of a set-up, once the board has been read: judges the
    // record against `now`, logs a verdict that ends the charge, keeps and
    // writes the record of now and returns the verdict.
    Verdict atSetUp(const BoardNow& now);
    // The verdict atSetUp() would give now, without logging or keeping
    // anything (the set-up's early look, before its settings).
    Verdict preview(const BoardNow& now) const;
    // Every reading of the board in service, in the order in which they
    // were made (the command worker's), and when: the PilotState of an EVSE
    // status and the count of a charge information. The record is written
    // when it changed. A count that tells another vehicle in place of the
    // one that was there is logged at notice. A count that went down is
    // taken as a reset of the board (onReset()). Ignored from the start, and
    // from a loss of the link, until the next atSetUp(): what is read
    // meanwhile is judged there. Whether the identity changed.
    // `resetSeen` (when given) tells whether the count was taken as a reset.
    bool onPilotState(std::int32_t pilot, Clock::time_point at = Clock::now());
    bool onPlugCycles(std::optional<std::uint64_t> count, Clock::time_point at = Clock::now(),
                      bool* resetSeen = nullptr);
    // The board has started anew in service, after `since` (it answered as
    // before then): `evidence` says what showed it. The next EVSE status
    // reading (onPilotState) decides whether the vehicle there goes on in a
    // new count series or counts as another one (see above). Ignored while
    // the board is out of sight (the set-up judges it), and for a reset that
    // may be the one decided last (its window began before that decision).
    // Whether it was taken.
    bool onReset(const std::string& evidence, Clock::time_point since);
    // The longest time between two readings of the vehicle across which a
    // reset keeps its identity, and the longest silence of the board between
    // two readings that is left out of that time (see above).
    void setResetBridge(std::chrono::milliseconds bridge,
                        std::chrono::milliseconds silenceBound = defaultSilenceBound);
    // The board was silent for `silence`, from its last answer to its first
    // answer after it (no exchange answered: it may have been starting
    // anew). Up to the silence bound, the bridge spans it: the silence does
    // not count toward the time between the readings on either side of it,
    // only tessard's own pace and queue do. Silences between two readings
    // add up, and together they are left out only up to the bound.
    void onBoardSilence(Clock::duration silence);
    // Whether the board's readings are followed (from the first atSetUp()
    // until the link is lost).
    bool inSight() const;
    // The count of the record; none while there is no record or no count.
    std::optional<std::uint64_t> plugCycles() const;
    // Whether a vehicle has been read since the last count and is not
    // counted yet: a count read now tells whether it is the one before.
    bool wantsCount() const;
    // The link to the board is lost: what happens there is not seen.
    void onBoardOutOfSight();
    // The identity now; "" until the first atSetUp() (the board not read yet).
    std::string current() const;
    // The identity now, and whether a vehicle read at the connector has
    // been counted as that plug-in (false at an empty connector, where the
    // identity is the awaited plug-in's, and while a vehicle's count is
    // being read; true for a vehicle at a board that reports no count).
    struct Now {
        std::string identity;
        bool confirmed = false;
    };
    Now now() const;
    // The charger is switched on (or kept on) for `identity`: kept in the
    // record (written when it changed, before the caller sends the enable).
    void noteChargerOnFor(const std::string& identity);
    // The board's clock as tessard set it last (BoardClock::keptFloor): kept
    // in the record (written when it changed). None changes nothing.
    void noteBoardClock(std::optional<std::uint64_t> floor_s);
    // The clock floor of the record when it is of this boot (for
    // BoardClock::seed at the start).
    std::optional<std::uint64_t> boardClockOfThisBoot() const;
    // The current limit tessard wants the board to hold, in mA: kept in the
    // record (written when it changed), also in the record that the next
    // atSetUp() makes.
    void noteCurrentLimit(std::int32_t limit_mA);
    // The current limit of the record when it is of this boot: what tessard
    // wanted before this start.
    std::optional<std::int32_t> currentLimitOfThisBoot() const;
    // Writes the record again when its last write failed, or when its file
    // no longer holds it (removed or changed by another hand); called after
    // every status poll; never throws.
    void retryStore();

    const std::string& path() const { return path_; }
    // The record as kept now (for tests).
    std::optional<Record> record() const;

    // The record as its file holds it: a JSON object {"BootId": s, "Epoch":
    // n, "PlugCycles": n (left out when none), "Vehicle": b, "BoardClock": n,
    // "ChargerOnFor": s, "Carried": s, "CarriedFor": s, "CurrentLimit": n
    // (the last five left out when none)}. Older files may hold "VehicleWaits" and
    // "SessionTagSha256": they are read and ignored.
    static std::string format(const Record& record);
    // None when `in` holds no such object (or cannot be read).
    static std::optional<Record> parse(std::istream& in);

private:
    // `absent`: there is no file at `path`.
    std::optional<Record> load(const std::string& path, bool& absent) const;
    // Writes record_ (under mutex_); a failure is logged (warning the first
    // time in a row, then debug) and left to retryStore().
    void saveLocked();
    // Takes `changed` as the record (under mutex_): written, and the
    // identity made anew. Whether the identity changed.
    bool changeLocked(const Record& changed);
    // Takes `value` as the record's `field` when there is a record and it
    // holds another (under mutex_).
    template <typename Value>
    void noteLocked(Value Record::*field, const Value& value);
    // The record's `field` when the record is of this boot.
    template <typename Value>
    std::optional<Value> ofThisBoot(std::optional<Value> Record::*field) const;
    // A reading at `at` showed a vehicle or none, `leftOut` of the board's
    // silence since the reading before left out of its gap (under mutex_).
    void notePresenceLocked(bool vehicle, Clock::time_point at, Clock::duration leftOut);
    // Decides the pending reset at a reading made at `at` (under mutex_).
    bool decideResetLocked(Clock::time_point at);

    const std::string path_;
    const std::string earlierPath_;  // removed after the first write that succeeds
    const std::string bootId_;
    const std::string boot_;  // bootId_, or the nonce of this start when it is not known
    const FreshEpoch fresh_;

    mutable std::mutex mutex_;  // guards the fields below
    std::optional<Record> record_;
    std::optional<std::int32_t> currentLimit_;  // noted last in this start
    std::string identity_;         // of record_; "" until the first set-up
    bool outOfSight_ = true;       // until atSetUp(): the board's readings are not followed
    bool vehicle_ = false;         // the last reading of the pilot showed a vehicle
    bool vehicleCounted_ = false;  // ... and a count was read after it
    // A reset seen in service, decided at the next EVSE status reading.
    struct PendingReset {
        std::string evidence;
        Clock::time_point since;
    };
    std::chrono::milliseconds resetBridge_{defaultResetBridge};
    std::chrono::milliseconds silenceBound_{defaultSilenceBound};
    std::optional<PendingReset> pendingReset_;
    Clock::time_point resetDecidedAt_{};  // the reading that decided the last reset
    bool rebase_ = false;                 // the next count read is the base of the new series
    // The readings of the vehicle in service: whether the last one showed
    // one, when it was made, and since when every reading showed one with
    // no gap longer than resetBridge_.
    bool presence_ = false;
    Clock::time_point presenceLast_{};
    Clock::time_point presenceSince_{};
    // Of that run, its last readings after the first (at most
    // presenceSamplesKept): when, the gap counted from the reading before,
    // and the board's silence left out of it; the longest gap of the whole
    // run; and the gap and the silence of the last reading of a vehicle that
    // began a run anew after a longer gap.
    struct PresenceSample {
        Clock::time_point at;
        Clock::duration gap;
        Clock::duration leftOut;
    };
    static constexpr std::size_t presenceSamplesKept = 256;
    std::deque<PresenceSample> presenceSamples_;
    Clock::duration presenceGap_{};
    std::optional<std::pair<Clock::duration, Clock::duration>> presenceBroken_;
    Clock::duration silence_{};  // the board's silences since the last reading
    Clock::time_point countAt_{};  // when the count was read last
    // When a count last showed another vehicle in place of the one before.
    std::optional<Clock::time_point> anotherByCountAt_;
    bool behind_ = false;          // the last write failed
    bool written_ = false;         // the record was written since the start
    bool earlierRemoved_ = false;  // the file at earlierPath_ has been removed (or tried)
    unsigned failuresInARow_ = 0;  // writes that failed since the last that succeeded
};

}  // namespace PowerBoardManager
