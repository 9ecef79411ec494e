#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace morvend {

// What a tracker holds of its transaction, as the daemon stores it across
// its restarts.
struct TransactionRecord {
    std::uint32_t status = 0;  // 0 no transaction, 1 running
    std::int64_t startTime_s = 0;  // seconds since 1970-01-01 UTC
    std::int64_t stopTime_s = 0;
    // tessard's VehicleSession of the connector when the last transaction
    // started: the vehicle it belongs to; "" when it was not known.
    std::string vehicleSession;

    bool operator==(const TransactionRecord& other) const
    {
        return status == other.status && startTime_s == other.startTime_s && stopTime_s == other.stopTime_s &&
               vehicleSession == other.vehicleSession;
    }
};

struct CoreContext;
namespace fsm {
struct Event;
}

// The transaction of one connector: whether one runs and when the last one
// started and stopped. Its start and stop are decided by the condition codes
// of the configuration items TxStartPoint and TxStopPoint, evaluated on the
// machine's merged inputs whenever the machine enters (start) or leaves
// (stop) a state. Used inside event cycles only (FSM mutex held).
//
// Codes: 1 vehicle connected (PilotState present and 1 or 2), 2 authorised
// (ChargingAuthStatus present and 1 for the vehicle at the connector:
// Event::authorisationCounts), 5 energy transfer (PilotState and
// ChargerState present and 2); every other code neither starts nor stops.
// Absent inputs make a condition false. A transaction keeps tessard's
// VehicleSession of its start: the vehicle it belongs to.
class TransactionTracker {
public:
    enum class Direction { Start, Stop };

    // No transaction, or the `stored` one (not marked as a change).
    explicit TransactionTracker(const CoreContext& context, const std::optional<TransactionRecord>& stored = {});

    // Start: a true condition starts a transaction unless one runs (start
    // time = now, in whole seconds since the epoch; its vehicle session =
    // the event's VehicleSession, "" when not known). Stop: a false condition
    // stops a running one (stop time = now). Either marks the change.
    void update(std::uint32_t code, Direction direction, const fsm::Event& event);
    // update(Start) for each code of TxStartPoint, in list order.
    void checkStart(const fsm::Event& event);
    // update(Stop) for each code of TxStopPoint, in list order.
    void checkStop(const fsm::Event& event);

    // 0 no transaction, 1 running.
    std::uint32_t getStatus() const { return status_; }
    // Seconds since 1970-01-01 UTC (0 before the first start / stop).
    std::int64_t getStartTime() const { return startTime_s_; }
    std::int64_t getStopTime() const { return stopTime_s_; }
    // tessard's VehicleSession at the start of the last transaction; "" when
    // it was not known.
    const std::string& vehicleSession() const { return vehicleSession_; }
    // The change flag, cleared.
    bool takeChanged();

    // Stops a running transaction whatever the conditions (stop time = now,
    // marks the change).
    void stopNow();
    // The same with the stop time `stopTime_s` (seconds since the epoch).
    void stopAt(std::int64_t stopTime_s);
    TransactionRecord record() const { return {status_, startTime_s_, stopTime_s_, vehicleSession_}; }

private:
    std::int64_t now_s() const;

    const CoreContext& context_;
    bool changed_ = false;
    std::uint32_t status_ = 0;
    std::int64_t startTime_s_ = 0;
    std::int64_t stopTime_s_ = 0;
    std::string vehicleSession_;
};

}  // namespace morvend
