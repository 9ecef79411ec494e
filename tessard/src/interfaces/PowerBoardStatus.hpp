#pragma once

#include <cstdint>
#include <kex/ChargePlatform.hpp>
#include <kex/Units.hpp>
#include <string>
#include <vector>

namespace PowerBoardManager {

// The board's identity, limits and temperatures, published by the D-Bus side
// as com.kovanta.Info1.Board and com.kovanta.Info1.Board.PowerBoard. Every
// getter except getHardwareVersion throws PowerBoardManager::InvalidData
// ("Invalid data") while the store has not yet read its value.
class PowerBoardStatus {
public:
    virtual ~PowerBoardStatus() = default;

    // The board temperatures in the board's order.
    virtual std::vector<Units::Temperature> getTemperatures() = 0;
    virtual std::string getSoftwareVersion() = 0;
    // Always the empty text; reads nothing.
    virtual std::string getHardwareVersion() = 0;
    // The EVSE serial number.
    virtual std::string getSerialNumber() = 0;
    // The maximum current the board supports.
    virtual Units::Current getMaxCurrentLimit() = 0;
    // The stored phase count when it is not 0, else the number of phase
    // voltages above 0 mV in the last status.
    virtual std::uint32_t getMaxNumberPhases() = 0;
    // The DIP-switch current setting of the last configuration status.
    virtual Units::Current getDipSwitch() = 0;
    virtual Kovanta_ChargePlatform::EvseSystemType getSystemType() = 0;
};

}  // namespace PowerBoardManager
