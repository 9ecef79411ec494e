#pragma once

// dbus::Tessard: lumend's client of the power-board manager tessard
// (com.kovanta.tessard, objects below /com/kovanta/PowerBoardManager2).
//
// Reads: one framework PeerReader follows tessard's name and reads, of each
// owner, NumberOfPowerBoards of the root object and ActualVoltage,
// NumberPhases and DeratingMaxAmpere of connector 1 of every followed board
// (board 1 until followBoards names the count); the reader follows the
// connectors' PropertiesChanged itself (PeerReaderSettings::followChanges),
// which keep them current. Nothing waits for tessard: a read that fails (a
// value missing or of another type, an error) is asked again, and meanwhile
// the value is unknown; so is every value once tessard's name has no owner.
// A read without an answer within the read time-out counts as failed too,
// but stays in flight, not sent again: a tessard that hangs is read the
// moment it answers again. The getters answer at once from
// what was read, on any thread.
//
// Calls: the two limitation methods are called on the shared system-bus
// connection, the calling thread (the scheduler's) waiting for the answer up
// to the call time-out. A call that fails or is refused returns false and is
// logged at priority 3, a repeated failure of the same call for the same
// board at most once per failureLogInterval. While the update of a board
// keeps failing, its retries are announced at debug priority only. Every
// limitation call, of every board and of the station, goes through lumend's
// one framework PeerLane to tessard, as a wish of one key: tessard applies
// the limitation of any of its objects to its one power board, the last
// call winning. So tessard carries them out in the order the evaluation
// asked them; a call whose time-out passed stays in the lane until tessard
// answers, one the evaluation asks again while it is the newest call joins
// it, and one that a later call overtook before it went out is never sent
// (it returns false, and the evaluation asks again). A call returns true
// only once tessard has carried it out and nothing asked before it can
// still be carried out after it. A tessard that hangs costs lumend the
// lane's few calls at the bus (framework/dbus/README.md), however often the
// evaluation tries.
//
// tessard's name: each owner after the one it had when the client was made
// (a restarted tessard, or the first one when it was not on the bus then)
// changes ownerGeneration(), so the evaluation sends every limitation again;
// while the name has no owner knownAbsent() is true ("tessard is not on the
// bus: ...").
//
// Threads: construct, call followBoards and destroy the client on the
// main-loop thread, whose main context carries the reads and signals; the
// other members may be called from any thread.

#include "lumend/src/manager/PowerBoardManagerClient.hpp"

#include "framework/dbus/PeerLane.hpp"
#include "framework/dbus/PeerReader.hpp"

#include <giomm/dbusconnection.h>
#include <glibmm/variant.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dbus {

struct TessardSettings {
    // How long a limitation call waits for tessard's answer (the call stays
    // in the lane after it); -1: the D-Bus library's default time-out, 25 s.
    int callTimeout_ms = -1;
    // A repeated failure of one call is logged at most once per interval.
    std::chrono::seconds failureLogInterval{60};
    // The clock of that interval (tests set their own).
    std::function<std::chrono::steady_clock::time_point()> steadyNow = [] {
        return std::chrono::steady_clock::now();
    };
    // Follow tessard: its name and its values (off in tests that only call
    // it and run no main loop; every read then gives none).
    bool followOwner = true;
    // The time-out of one read of tessard and the back-off before the next
    // (followChanges is always on).
    framework::dbus::PeerReaderSettings reads;
};

class Tessard final : public charging::PowerBoardManagerClient {
public:
    static constexpr const char* busName = "com.kovanta.tessard";
    static constexpr const char* rootPath = "/com/kovanta/PowerBoardManager2";
    static constexpr const char* managerInfoInterface = "com.kovanta.Info1.Manager.PowerBoard";
    static constexpr const char* connectorInterface = "com.kovanta.PowerBoardManager2.Connector";
    static constexpr const char* powerBoardInterface = "com.kovanta.PowerBoardManager2.PowerBoard";

    // The most power boards lumend serves; a larger count read from tessard
    // is cut to it.
    static constexpr unsigned maxPowerBoards = 16;
    // The voltage used when tessard publishes none, in volts.
    static constexpr std::int32_t defaultVoltage_V = 230;

    // Starts following tessard (when the settings say so) with board 1; a
    // bus that cannot be reached is logged and the client works without
    // it.
    explicit Tessard(TessardSettings settings = {});
    ~Tessard() override;

    Tessard(const Tessard&) = delete;
    Tessard& operator=(const Tessard&) = delete;

    // Whether the present owner has answered (or failed) each read of the
    // boards followed now once, or tessard's name is known to have no
    // owner: what start-up waits for before it takes the topology and the
    // voltage, and before it serves.
    bool firstReadDone() const;
    // Reads connector 1 of boards 1..`boards` from now on (the count taken
    // at start-up). Main-loop thread.
    void followBoards(unsigned boards);

    // NumberOfPowerBoards (u) of the root object, at most maxPowerBoards;
    // none while it is not read.
    std::optional<unsigned> readNumberOfPowerBoards() const;
    // readNumberOfPowerBoards(), 1 when there is none.
    unsigned getNumberOfPowerBoards() override;
    // ActualVoltage (ai, mV per phase) of board 1, connector 1: the first
    // phase with at least 1 V, in volts (mV / 1000); none while it is not
    // read or no phase carries a voltage.
    std::optional<std::int32_t> readActualVoltage() const;
    // readActualVoltage(), 230 when there is none.
    std::int32_t getActualVoltage() override;
    // NumberPhases (u) of connector 1 of `board` (0 reads board 1); none
    // while it is not read or the board is not followed.
    std::optional<std::uint32_t> getNumberPhases(unsigned board) override;
    // DeratingMaxAmpere (i, mA) of connector 1 of `board` (0 reads board 1);
    // none as for getNumberPhases.
    std::optional<std::int32_t> getDeratingMaxAmpere(unsigned board) override;
    // UpdateChargingLimitations({"powerLimit" (unit Power) or "currentLimit"
    // (any other unit): <i limit>, "numberPhases": <u>}) on `board`'s object.
    bool updateChargingLimitations(unsigned board, charging::ChargingRateUnit unit, std::int32_t limit,
                                   std::uint32_t numberPhases) override;
    // RemoveChargingLimitations() on `board`'s object.
    bool removeChargingLimitations(unsigned board) override;
    std::uint64_t ownerGeneration() const override { return generation_.load(); }
    bool knownAbsent() const override { return absent_.load(); }

    // The object of (power board, connector): root path for a board below
    // 0, root + "/PowerBoards" for 0, then "/<n>" and "/Connectors/<m>" when
    // m is not 0.
    static std::string objectPath(int powerBoard, unsigned connector);

private:
    using Values = std::map<std::string, Glib::VariantBase>;  // by property name

    void follow(unsigned boards);
    void onReport(const framework::dbus::PeerReader::Report& report);
    void onOwner(const std::string& owner);
    void publish();
    // What was read of `property` of `board`'s connector 1 (0: board 1).
    std::optional<Glib::VariantBase> connectorValue(unsigned board, const char* property) const;
    void callMethod(unsigned board, const std::string& method, const Glib::VariantContainerBase& parameters) const;
    bool deliver(unsigned board, const char* what, const std::function<void()>& call);
    bool isFailing(const char* what, unsigned board);

    // The failures of one call (what, board).
    struct Failures {
        std::chrono::steady_clock::time_point lastLogged;
        bool failing = false;  // the last call failed
    };

    const TessardSettings settings_;
    std::atomic<std::uint64_t> generation_{0};
    // tessard's name is known to have no owner.
    std::atomic<bool> absent_{false};

    // Main-loop thread only.
    Glib::RefPtr<Gio::DBus::Connection> connection_;
    std::unique_ptr<framework::dbus::PeerReader> reader_;
    unsigned followed_ = 0;                      // the boards whose connector 1 is read
    std::vector<bool> answered_;                 // per source: answered or failed once of this owner
    bool ownerSeen_ = false;                     // a report of the name came
    std::string owner_;                          // the owner reported last; empty: none

    mutable std::mutex valuesMutex_;  // guards the three below
    std::optional<Glib::VariantBase> boards_;    // NumberOfPowerBoards
    std::vector<Values> connectors_;             // index board - 1
    bool firstReadDone_ = false;

    static constexpr int defaultCallTimeout_ms = 25000;
    // The lane of every call to tessard; any thread.
    const std::shared_ptr<framework::dbus::PeerLane> lane_;

    std::mutex failureMutex_;  // guards failures_
    std::map<std::pair<std::string, unsigned>, Failures> failures_;
};

}  // namespace dbus
