#pragma once

#include "lumend/src/profile/ChargingEnums.hpp"

#include <cstdint>
#include <optional>

namespace charging {

// What lumend uses of the power-board manager tessard: the topology, the
// line voltage and the per-board maxima it reads, and the charging
// limitations it sends. Implemented by dbus::Tessard on the bus; the tests
// and the benchmark put a fake in its place.
//
// Power boards count from 1; board 0 stands for the station as a whole (the
// container object of tessard). A value that is not read gives none
// (std::optional); only the topology and the line voltage, whose defaults
// are part of the contract, fall back to them. Every operation may be
// called from any thread at the same time. dbus::Tessard answers the reads
// at once from what it has read of tessard; the limitation calls wait for
// tessard on the calling thread.
class PowerBoardManagerClient {
public:
    virtual ~PowerBoardManagerClient() = default;

    // The number of power boards tessard manages; 1 when it cannot be read.
    virtual unsigned getNumberOfPowerBoards() = 0;

    // The line voltage in volts (tessard publishes millivolts); 230 when it
    // cannot be read or no phase carries a voltage.
    virtual std::int32_t getActualVoltage() = 0;

    // The phases in use on `board` (0 reads board 1); none when tessard
    // does not give them (not on the bus, no value, another type).
    virtual std::optional<std::uint32_t> getNumberPhases(unsigned board) = 0;

    // The largest current of `board` in mA (0 reads board 1); none when
    // tessard does not give it.
    virtual std::optional<std::int32_t> getDeratingMaxAmpere(unsigned board) = 0;

    // Sends the limitation of `board`: `limit` in mW for a power unit, in mA
    // otherwise. True when tessard took it; false when the call failed or was
    // refused (the client logs the failure).
    virtual bool updateChargingLimitations(unsigned board, ChargingRateUnit unit, std::int32_t limit,
                                           std::uint32_t numberPhases) = 0;

    // Withdraws the limitation of `board`. True when tessard took it.
    virtual bool removeChargingLimitations(unsigned board) = 0;

    // A number that changes whenever tessard's bus name gets a new owner (a
    // restarted tessard knows none of the limitations sent before). Any
    // thread.
    virtual std::uint64_t ownerGeneration() const = 0;

    // True while tessard's bus name is known to have no owner: nothing can be
    // delivered, and the evaluation waits for the next owner (which changes
    // ownerGeneration()) instead of failing its calls. False while that is
    // not known. Any thread.
    virtual bool knownAbsent() const { return false; }
};

}  // namespace charging
