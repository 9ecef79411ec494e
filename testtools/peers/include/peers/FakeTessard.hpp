#pragma once

#include <peers/IssuePublisher.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testtools {

struct FakeTessardOptions {
    // One entry per power board (boards 1..N): its number of connectors.
    std::vector<unsigned> connectorsPerBoard{1};
    // Own the bus name at the end of the constructor; false: call join().
    bool joinBus = true;
    // The boot in the identities of the vehicles (VehicleSession), as
    // tessard takes the boot id.
    std::string boot = "fake-boot";
    // The epoch of each count series after the first (epoch 0): as tessard,
    // a fresh random one by default (62 bits), so that no identity of an
    // earlier series comes back. A test that computes an identity of a later
    // series gives epochs of its own.
    std::function<std::uint64_t()> freshEpoch = {};
};

// One call of UpdateChargingLimitations or RemoveChargingLimitations that
// FakeTessard received, whatever it was answered.
struct LimitationCall {
    unsigned board = 0;  // 0: the container object /PowerBoards
    bool remove = false;  // RemoveChargingLimitations
    Glib::VariantContainerBase parameters;  // the argument tuple as sent
    // The values of the dictionary, when present with the expected type.
    std::optional<std::int32_t> currentLimit_mA;
    std::optional<std::int32_t> powerLimit_mW;
    std::optional<std::uint32_t> numberPhases;
};

// The limitation that an accepted UpdateChargingLimitations set on one object.
struct Limitation {
    std::optional<std::int32_t> currentLimit_mA;
    std::optional<std::int32_t> powerLimit_mW;
    std::optional<std::uint32_t> numberPhases;
};

// A stand-in for the power-board manager tessard (com.kovanta.tessard) with
// the interfaces that tessard's own classes describe, on tessard's objects:
//
//   /com/kovanta/PowerBoardManager2               Config1, PowerBoardManager2,
//                                                 Info1.Manager.PowerBoard (NumberOfPowerBoards)
//   .../PowerBoardManager2/PowerBoards            PowerBoardManager2.PowerBoard, Config1, State2.Issues
//   .../PowerBoards/<n>                           PowerBoardManager2.PowerBoard, Info1.Board,
//                                                 Info1.Board.PowerBoard (NumberOfConnectors), State2.Issues
//   .../PowerBoards/<n>/Connectors/<m>            PowerBoardManager2.Connector, State2.Issues
//
// State2.Issues lists the issues a test sets or raises per object
// (IssuePublisher). UpdateChargerLockedByError (au) of
// com.kovanta.tessard.EvseStateObserver goes out from /com/kovanta/charging,
// an object that, as at tessard, is not registered for it.
//
// UpdateChargingLimitations and RemoveChargingLimitations answer on the
// container and on every board object with tessard's checks and texts
// (org.freedesktop.DBus.Error.Failed): the tuple must be (a{sv}); exactly
// one of "powerLimit" and "currentLimit" (i); "numberPhases" (u) must be 3;
// a wrong value type fails with "std::bad_cast"; a negative limit with "A
// limit must not be negative."; Remove takes no parameters. An accepted
// update sets limitation(board), a remove clears it. Other methods answer
// UnknownMethod.
//
// Changes are announced as tessard announces them: the connector
// properties with PropertiesChanged, except PlugCycleCounter and
// ChargingSessionCounter; nothing else (CombinedStaticCurrentLimit,
// Temperatures and the Info1 properties are read by call).
//
// VehicleSession follows the vehicle and the board's plug-cycle count as
// tessard makes it (tessard/src/setup/VehicleSession): the first 16 bytes of
// SHA-256 over "<boot>/<epoch>/<n>" as 32 lower-case hexadecimal digits
// (vehicleIdentity), n the count read last while a vehicle may have been at
// the connector since, and the count + 1 once a reading showed the connector
// empty (the plug-in it awaits). The board counts every plug-in, and tessard
// reads the count with the reading that first shows the vehicle, so a
// vehicle that plugs in keeps the identity the connector awaited. The
// identity changes when a PilotState 0 follows a vehicle (announced in the
// PropertiesChanged of that PilotState) and when the count moves otherwise
// under a vehicle (setPlugCycles; announced alone). A count that goes down
// is a board that started anew, which the next PilotState decides as
// tessard does (its readings assumed within the reset bridge): a vehicle
// there before and at that reading keeps its identity in a new count
// series, otherwise the new series brings a new identity with it. A new
// series takes a fresh epoch (FakeTessardOptions::freshEpoch). A test
// cannot set it otherwise (std::invalid_argument): it is what tessard's
// readings make it. "" (tessard has not read the board) only after
// forgetBoard, until the next PilotState of 0 or more.
//
// Defaults after construction (all settable):
// NumberOfPowerBoards N, NumberOfConnectors per board, and per connector
// ActualVoltage [230000, 230000, 230000] mV, ActualCurrent and
// ActualRealPower [0, 0, 0], NumberPhases 3, DeratingMaxAmpere 32000 mA,
// CurrentLimit 32000 mA, PilotState 0, ChargerState 0, AvailabilityState 1,
// TotalPowerConsumption 0, TotalCharge 0, LastCharge 0, a plug-cycle count
// of 0 read at an empty connector (VehicleSession of epoch 0 and n 1);
// CombinedStaticCurrentLimit 32000 mA on the container and every board.
class FakeTessard : public IssuePublisher {
public:
    static constexpr const char* name = "com.kovanta.tessard";
    static constexpr const char* rootPath = "/com/kovanta/PowerBoardManager2";
    static constexpr const char* connectorInterface = "com.kovanta.PowerBoardManager2.Connector";
    static constexpr const char* powerBoardInterface = "com.kovanta.PowerBoardManager2.PowerBoard";
    static constexpr const char* managerInfoInterface = "com.kovanta.Info1.Manager.PowerBoard";
    static constexpr const char* boardInfoInterface = "com.kovanta.Info1.Board.PowerBoard";
    static constexpr const char* chargingPath = "/com/kovanta/charging";
    static constexpr const char* evseStateObserverInterface = "com.kovanta.tessard.EvseStateObserver";

    // Connects to the bus at `address` (e.g. PrivateBus::address()).
    explicit FakeTessard(const std::string& address, FakeTessardOptions options = {});
    ~FakeTessard() override;

    unsigned numberOfPowerBoards() const { return static_cast<unsigned>(connectorsPerBoard_.size()); }

    // "/com/kovanta/PowerBoardManager2/PowerBoards" for board 0, else
    // ".../PowerBoards/<board>".
    static std::string boardPath(unsigned board);
    // ".../PowerBoards/<board>/Connectors/<connector>".
    static std::string connectorPath(unsigned board, unsigned connector);

    // --- connector properties (board and connector from 1); each setter
    //     emits one PropertiesChanged ----------------------------------------
    void setActualVoltage(unsigned board, unsigned connector, const std::vector<std::int32_t>& mV);
    void setActualCurrent(unsigned board, unsigned connector, const std::vector<std::int32_t>& mA);
    void setActualRealPower(unsigned board, unsigned connector, const std::vector<std::int32_t>& mW);
    void setNumberPhases(unsigned board, unsigned connector, std::uint32_t phases);
    void setDeratingMaxAmpere(unsigned board, unsigned connector, std::int32_t mA);
    void setCurrentLimit(unsigned board, unsigned connector, std::int32_t mA);
    void setAvailabilityState(unsigned board, unsigned connector, std::uint32_t state);
    void setPilotState(unsigned board, unsigned connector, std::int32_t state);
    void setChargerState(unsigned board, unsigned connector, std::uint32_t state);
    void setTotalPowerConsumption(unsigned board, unsigned connector, std::int32_t mW);
    void setTotalCharge(unsigned board, unsigned connector, std::int64_t Ws);
    void setLastCharge(unsigned board, unsigned connector, std::int64_t Ws);
    // Any property of the connector interface, type-checked (see
    // PeerService::setProperties); one signal for all that tessard announces.
    void setConnectorProperties(unsigned board, unsigned connector,
                                const std::map<std::string, Glib::VariantBase>& values);

    // --- the vehicle's identity (VehicleSession) ------------------------------
    // tessard's identity of a plug-in: the first 16 bytes of SHA-256 over
    // "<boot>/<epoch>/<n>", 32 lower-case hexadecimal digits.
    static std::string vehicleIdentity(const std::string& boot, std::uint64_t epoch, std::uint64_t n);
    // The connector's VehicleSession as published now.
    std::string vehicleSession(unsigned board, unsigned connector) const;
    // The board's plug-cycle count as tessard read it last.
    std::uint64_t plugCycles(unsigned board, unsigned connector) const;
    // The board's count is `count`, and tessard reads it: a car swapped in
    // between two readings (one more under a vehicle), plug-ins no reading
    // saw, or a reset board (less: a new series, decided by the next
    // PilotState). The identity changes as tessard's does; VehicleSession is
    // then announced alone.
    void setPlugCycles(unsigned board, unsigned connector, std::uint64_t count);
    // tessard has no reading of the board (a new owner before its first
    // set-up): PilotState -1 and VehicleSession "", in one PropertiesChanged.
    // The next PilotState of 0 or more reads the board again: VehicleSession
    // is the identity that the count and that reading give, announced with it.
    void forgetBoard(unsigned board, unsigned connector);
    // CombinedStaticCurrentLimit on the container and every board object,
    // without a signal, as tessard: clients see it at their next read.
    void setCombinedStaticCurrentLimit(std::int32_t mA);

    // --- EVSE state signals --------------------------------------------------
    // Emits UpdateChargerLockedByError (the board's error codes; empty: the
    // charger is no longer locked) from /com/kovanta/charging.
    void emitLockedByError(const std::vector<std::uint32_t>& codes);

    // --- limitations ----------------------------------------------------------
    // Every limitation call received (refused ones included), in order.
    std::vector<LimitationCall> limitationCalls() const;
    // Waits until `count` limitation calls have been received in total.
    bool waitForLimitationCalls(std::size_t count,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // The limitation that the last accepted call set on `board` (0: the
    // container); none before any or after a remove.
    std::optional<Limitation> limitation(unsigned board) const;

protected:
    // A PilotState set on a connector brings the VehicleSession it makes.
    std::map<std::string, Glib::VariantBase> withConsequences(
        const std::string& path, const std::string& interface,
        std::map<std::string, Glib::VariantBase> values) override;

private:
    // What tessard keeps of a connector to make its identity: the count
    // series, the count read last and whether a vehicle may have been at
    // the connector since, and what the last PilotState showed.
    struct Plugs {
        std::uint64_t epoch = 0;
        std::uint64_t count = 0;
        bool vehicleSinceCount = false;
        bool vehicle = false;  // the last PilotState (0 or more) showed one
        bool read = true;      // false after forgetBoard: VehicleSession ""
        std::optional<std::uint64_t> resetTo;  // a count gone down, for the next PilotState to decide
        // An identity carried into the series, standing for the one its
        // numbers make while they make `carriedFor`.
        std::string carried;
        std::string carriedFor;
    };
    // The identity the numbers of `plugs` make.
    std::string madeIdentityOf(const Plugs& plugs) const;
    // The identity that `plugs` make ("" while the board is not read).
    std::string identityOf(const Plugs& plugs) const;
    Plugs& plugsOf(unsigned board, unsigned connector);

    Glib::VariantContainerBase updateChargingLimitations(const PeerCall& call);
    Glib::VariantContainerBase removeChargingLimitations(const PeerCall& call);
    void setConnector(unsigned board, unsigned connector, const std::string& name, const Glib::VariantBase& value);

    const std::vector<unsigned> connectorsPerBoard_;
    const std::string boot_;
    const std::function<std::uint64_t()> freshEpoch_;

    mutable std::mutex plugsMutex_;  // guards plugs_
    std::map<std::pair<unsigned, unsigned>, Plugs> plugs_;  // by (board, connector)

    mutable std::mutex limitationsMutex_;  // guards limitations_
    std::map<unsigned, Limitation> limitations_;
};

}  // namespace testtools
