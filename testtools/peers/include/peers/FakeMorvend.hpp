#pragma once

#include <peers/PeerService.hpp>

#include <cstdint>
#include <optional>

namespace testtools {

struct FakeMorvendOptions {
    // One entry per power board (boards 1..N): its number of connectors.
    std::vector<unsigned> connectorsPerBoard{1};
    // Own the bus name at the end of the constructor; false: call join().
    bool joinBus = true;
};

// One record of GetListing of com.kovanta.State2.Issues.Extension.
struct IssueRecord {
    std::uint32_t timestamp = 0;  // s since the epoch
    std::uint32_t type = 0;       // 0 Ok, 1 Warning, 2 Error
    std::string id;               // e.g. "PB07", "CB26"
    std::string text;
    std::map<std::string, Glib::VariantBase> details;
};

// A change of the session or transaction state of one connector, as
// morvend's state machine makes it. Absent fields keep their value.
struct ChargingChange {
    std::optional<std::uint32_t> session;      // ChargingSessionStatus: 0 no session, 1 active
    std::optional<std::uint32_t> transaction;  // TransactionStatus: 0 none, 1 running
    // TransactionStartTime when the transaction becomes active,
    // TransactionStopTime when it ends (s since the epoch).
    std::uint32_t time = 0;
};

// A stand-in for the wallbox state daemon morvend (com.kovanta.morvend) with
// the interfaces that morvend's own classes describe, on morvend's objects:
//
//   /com/kovanta/Morvend1                       Config1, State2.Box (SystemReady),
//                                               State2.Issues.Box, State2.Issues.Extension
//   /com/kovanta/Morvend1/ComBoard              State2.Issues.Extension
//   /com/kovanta/Morvend1/PowerBoards/<n>       State2.Issues.Extension
//   .../PowerBoards/<n>/Connectors/<m>          State2.Charging, State2.Issues.Extension
//
// Signals go out as morvend sends them: PropertiesChanged from the connector
// object with the interface "com.kovanta.State2.Charging", values of type u
// and an empty invalidated list; Status in signals of its own; one signal
// per change of session or transaction state holding ChargingSessionStatus
// and/or TransactionStatus (whichever changed), the latter with
// TransactionStartTime or TransactionStopTime. SystemReady is announced;
// CombinedIssueCode, ErrorsOverLifetimeCounter and State are not.
//
// GetListing answers the records that setListing gave, on every object;
// refuse("GetListing", ...) makes it fail. GetSimplifiedListing answers their
// ids. Other methods answer UnknownMethod.
//
// Defaults: per connector Status 1 (Available), ChargingSessionStatus 0,
// TransactionStatus 0, TransactionStartTime 0, TransactionStopTime 0;
// SystemReady true; CombinedIssueCode 0, ErrorsOverLifetimeCounter 0, State
// 0; no issue records.
class FakeMorvend : public PeerService {
public:
    static constexpr const char* name = "com.kovanta.morvend";
    static constexpr const char* rootPath = "/com/kovanta/Morvend1";
    static constexpr const char* chargingInterface = "com.kovanta.State2.Charging";
    static constexpr const char* boxInterface = "com.kovanta.State2.Box";
    static constexpr const char* issuesBoxInterface = "com.kovanta.State2.Issues.Box";
    static constexpr const char* issuesExtensionInterface = "com.kovanta.State2.Issues.Extension";

    explicit FakeMorvend(const std::string& address, FakeMorvendOptions options = {});
    ~FakeMorvend() override;

    // "/com/kovanta/Morvend1/PowerBoards/<board>/Connectors/<connector>".
    static std::string connectorPath(unsigned board, unsigned connector);

    // --- State2.Charging ----------------------------------------------------
    // Status (0 Initial ... 9 Faulted), announced in a signal of its own.
    void setStatus(unsigned board, unsigned connector, std::uint32_t status);
    // Applies `change` and announces what changed in one signal (nothing
    // when nothing changed): ChargingSessionStatus if it changed,
    // TransactionStatus if it changed, with TransactionStartTime (became 1)
    // or TransactionStopTime (became 0) set to change.time.
    void changeCharging(unsigned board, unsigned connector, const ChargingChange& change);
    // (changeCharging and its shorthands read the present values, then set
    // the new ones: call them from one thread at a time, e.g. the test's.)
    // Shorthands of changeCharging.
    void startSession(unsigned board, unsigned connector);
    void endSession(unsigned board, unsigned connector);
    // Session (if not active yet) and transaction in one signal.
    void startTransaction(unsigned board, unsigned connector, std::uint32_t startTime);
    // Transaction, and with `endSession` the session, in one signal.
    void stopTransaction(unsigned board, unsigned connector, std::uint32_t stopTime, bool endSession = true);
    // Sets TransactionStartTime and TransactionStopTime alone (one signal
    // with both), for readers of the times such as the Modbus time registers.
    void setTransactionTimes(unsigned board, unsigned connector, std::uint32_t start, std::uint32_t stop);
    // Sends PropertiesChanged of State2.Charging on the connector object with
    // exactly `changed`, storing nothing (repeated or wrong-typed values,
    // unknown names).
    void emitChargingChanged(unsigned board, unsigned connector,
                             const std::map<std::string, Glib::VariantBase>& changed);
    // The value set last (0 before any).
    std::uint32_t charging(unsigned board, unsigned connector, const std::string& property) const;

    // --- box -------------------------------------------------------------------
    void setSystemReady(bool ready);                  // + PropertiesChanged
    // No signal: morvend never announces the code (clients read it).
    void setCombinedIssueCode(std::uint32_t code);
    // The records of GetListing (same list on every object).
    void setListing(std::vector<IssueRecord> records);

private:
    Glib::VariantContainerBase getListing() const;
    Glib::VariantContainerBase getSimplifiedListing() const;

    const std::vector<unsigned> connectorsPerBoard_;

    mutable std::mutex listingMutex_;  // guards listing_
    std::vector<IssueRecord> listing_;
};

}  // namespace testtools
