#pragma once

#include "framework/DelayedSave.hpp"

#include <cstdint>
#include <istream>
#include <mutex>
#include <optional>
#include <string>

namespace PowerBoardManager {

// Whether the charge at the connector after a set-up of the board is the
// one tessard's peers know. The board keeps its charger enabled while
// tessard is away (stopped, crashed, restarted with the device): a car may
// leave and another plug in meanwhile, or the device may have started anew
// under a car, and the board's charger would go on charging on an
// authorisation that belongs to the session before.
//
// Kept across restarts in one file, written atomically whenever one of its
// values changes: this boot's id, the board's plug-cycle count (one more at
// every plug-in; the third number of its "statistics" reply), whether a
// vehicle may have been at the connector since that count was read,
// whether the vehicle at the connector waits for an authorisation of its
// own, and the digest of the tag of the session at the connector (so that
// a hold after a swap withdraws that session's authorisation only). One
// plug-in since a moment when no vehicle was at the connector is the car
// that is there now. After every set-up judge() compares the record with
// what the board shows:
//
// - another boot, an unknown boot id, or no readable record: nothing of an
//   earlier charge goes on;
// - within the boot, a vehicle at the connector whose plug-in the record
//   does not hold: the count moved while a vehicle may have been there, it
//   moved by more than one, a board reset lowered it, or the record holds
//   none. It is another vehicle than the one tessard saw;
// - a board that reports no count (KEX revision before 0AB): a vehicle
//   within the boot is taken for the one before (nothing can tell).
//
// While the board is in service, its readings come in the order in which
// they were made (onPilotState, onPlugCycles): a reading without a vehicle
// marks the count read before it as one without a vehicle, and a count
// that moves while a vehicle counted in the one before has been there all
// along (no reading without a vehicle in between), or moves by more than
// one, is another vehicle that took its place between two readings. That
// one too waits for an authorisation of its own (takeSwap()).
//
// A write that fails is tried again by retryStore() once a back-off has
// passed (DelayedSave::restartStateBackoff(): 1 s doubling up to 1 min), so
// a failing disk costs neither a write per status poll nor a log line per
// try.
//
// Threads: judge() is pure; the others take the object's lock and may be
// called from any thread (the set-up, the command worker, the listeners'
// worker). Writing the file blocks the caller for one atomic write.
class VehicleSession {
public:
    // What the file holds.
    struct Record {
        std::string bootId;
        std::optional<std::uint64_t> plugCycles;  // none: the board reported no count
        bool vehicleWaits = false;
        // Whether a vehicle may have been at the connector since plugCycles
        // was read; false once a reading after it showed none. A record
        // without it (an older file) counts as true.
        bool vehicle = true;
        // SHA-256 of the tag of the session at the connector (see
        // Charging::AuthorizedTag); none: not known (an older file).
        std::optional<std::string> sessionTag = std::nullopt;
    };

    // What the board shows once it has been read at a set-up.
    struct BoardNow {
        std::optional<std::uint64_t> plugCycles;  // none: the board reports no count
        bool vehicle = false;    // PilotState 1 or 2
        bool chargerOn = false;  // ChargerState other than 0
    };

    // What becomes of the charge at the connector.
    struct Verdict {
        // The charge belongs to an earlier session: the charger goes off and
        // stays off until gatewarden's authorisation is read.
        bool endsCharge = false;
        // The authorisation gatewarden holds now is the earlier session's
        // (a vehicle is at the connector, or was when the wait began): the
        // vehicle waits for one of its own, which comes after gatewarden
        // has reported 0.
        bool vehicleWaits = false;
        // Why, for the log; empty when the charge goes on as the board has it.
        std::string reason;
    };

    // The verdict for `stored` (none: no readable record) on boot `bootId`
    // (empty: unknown) with the board as `now` shows it.
    static Verdict judge(const std::optional<Record>& stored, const std::string& bootId, const BoardNow& now);

    // Reads the record at `path`: none when there is no file, when it is no
    // regular file (opened without blocking and not read, so that a FIFO
    // there cannot hold the start) or cannot be read, or when it does not
    // parse, the last three logged at warning. `bootId` is this boot's
    // (empty: unknown).
    // `now` is the clock of the retries' back-off (tests step it).
    VehicleSession(std::string path, std::string bootId,
                   framework::DelayedSave::Now now = &framework::DelayedSave::Clock::now);

    VehicleSession(const VehicleSession&) = delete;
    VehicleSession& operator=(const VehicleSession&) = delete;

    // At the end of a set-up, once the board has been read: judges the
    // record against `now`, logs a verdict that ends the charge, keeps and
    // writes the record of now (this boot, the board's count, whether the
    // vehicle waits; a vehicle counts as possibly there until a reading
    // without one follows the count) and returns the verdict.
    Verdict atSetUp(const BoardNow& now);
    // Every reading of the board in service, in the order in which they
    // were made (the command worker's): the PilotState of an EVSE status and
    // the count of a charge information. The record is written when it
    // changed. A count that tells another vehicle (see above) is logged at
    // notice and makes the vehicle wait (written), and takeSwap() reports
    // it. Ignored from the start, and from a loss of the link, until the
    // next atSetUp(): what is read meanwhile is judged there.
    void onPilotState(std::int32_t pilot);
    void onPlugCycles(std::optional<std::uint64_t> count);
    // Whether a vehicle has been read since the last count and is not
    // counted yet: a count read now tells whether it is the one before.
    bool wantsCount() const;
    // True once for each other vehicle that onPlugCycles() found (the
    // charger is to be switched off and the earlier authorisation not
    // followed); false after the next atSetUp(), which judges it itself.
    bool takeSwap();
    // The link to the board is lost: what happens there is not seen.
    void onBoardOutOfSight();
    // The vehicle at the connector no longer waits (gatewarden has reported
    // the end of the earlier session's authorisation, or had reported 0
    // before the verdict); written.
    void onVehicleWaitEnded();
    // The tag of the session at the connector (its digest; empty: not
    // known), as the availability logic follows it; written when it
    // changed. Kept from one set-up to the next.
    void onSessionTag(const std::string& digest);
    // The record's tag of the session; none when not known.
    std::optional<std::string> sessionTag() const;
    // Writes the record again when its last write failed and the back-off
    // since has passed (called after every status poll: it writes only
    // then); never throws.
    void retryStore();

    const std::string& path() const { return path_; }
    // The record as kept now (for tests).
    std::optional<Record> record() const;

    // The record as its file holds it: a JSON object {"BootId": s,
    // "PlugCycles": n (left out when none), "SessionTagSha256": s (left out
    // when none), "Vehicle": b, "VehicleWaits": b}. A file without
    // "SessionTagSha256" (an older version's) is read as a record whose tag
    // is not known.
    static std::string format(const Record& record);
    // None when `in` holds no such object (or cannot be read).
    static std::optional<Record> parse(std::istream& in);

private:
    std::optional<Record> load() const;
    // Writes record_ now; a failure is left to retryStore(). Not under mutex_.
    void store();
    // The save of unsaved_: writes record_ and logs a failure (warning after
    // a success, debug while it repeats: unsaved_ counts the failures in a
    // row). Takes mutex_.
    framework::DelayedSave::Outcome save();

    const std::string path_;
    const std::string bootId_;

    mutable std::mutex mutex_;  // guards the fields below
    std::optional<Record> record_;
    bool outOfSight_ = true;    // until atSetUp(): the board's readings are not followed
    bool vehicle_ = false;         // the last reading of the pilot showed a vehicle
    bool vehicleCounted_ = false;  // ... and a count was read after it
    bool swap_ = false;            // another vehicle found, not taken yet

    // Marked by every change; written at once, a failed write again after the
    // back-off (its failures in a row: the last write failed).
    framework::DelayedSave unsaved_;
};

}  // namespace PowerBoardManager
