#pragma once

#include "framework/ConnectorId.hpp"
#include "fsm/Event.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

namespace morvend::fsm {

class Fsm;

// The one process-wide mutex of all connector machines: held for every whole
// event cycle and for every read of a machine from outside a cycle. Taken
// before the configuration lock and the timer-list lock, never after them;
// not recursive.
std::mutex& fsmMutex();

// Access to one machine from outside an event cycle: from the signal
// handlers, the property reads, start-up and the timer callbacks. Every
// operation holds the FSM mutex for its own duration only. Cheap to copy.
class FsmHandle {
public:
    explicit FsmHandle(Fsm* fsm) : fsm_(fsm) {}

    // Runs one event cycle with `event`. An exception thrown in the cycle
    // reaches the caller with the mutex released; what the cycle did before
    // it stays.
    void postEvent(Event event);

    // The current state's id (Status).
    std::uint32_t getStatus() const;
    // ChargingSessionStatus.
    std::uint32_t getChargingSessionStatus() const;
    // TransactionStatus and the transaction times, seconds since the epoch
    // as their low 32 bits.
    std::uint32_t getTransactionStatus() const;
    std::uint32_t getTransactionStartTime() const;
    std::uint32_t getTransactionStopTime() const;
    // TransactionStatus and TransactionStartTime as the bus serves them:
    // none while the held transaction is withheld (Fsm::withholdsTransaction;
    // the machine announces it once it is known).
    std::optional<std::uint32_t> readTransactionStatus() const;
    std::optional<std::uint32_t> readTransactionStartTime() const;
    // The connector of the last inputs ((0, 0) before the first event).
    framework::ConnectorId getConnectorId() const;
    // Whether a stored session is held, waiting for the peers' values.
    bool isHeld() const;
    // The machine's last merged inputs, as the next event meets them.
    Event getLastInputs() const;

    // What a status timer publishes: the current state's id and the
    // connector, read under one lock, or nothing when the machine has
    // switched since the state entry `entry` (Fsm::entryCount) that started
    // the timer. A timer that the timer thread took just before a cycle left
    // its state then publishes neither the state left nor the one entered.
    struct StatusOfEntry {
        std::uint32_t status;
        framework::ConnectorId connector;
    };
    std::optional<StatusOfEntry> getStatusOfEntry(std::uint64_t entry) const;

private:
    Fsm* fsm_;
};

}  // namespace morvend::fsm
