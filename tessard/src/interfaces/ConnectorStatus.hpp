#pragma once

#include <cstdint>
#include <functional>
#include <kex/ChargePlatform.hpp>
#include <kex/Units.hpp>
#include <string>
#include <vector>

namespace PowerBoardManager {

// The view of one charging connector: its values from the core's data store,
// its availability and its one command. The D-Bus side publishes it as
// com.kovanta.PowerBoardManager2.Connector. The primary base of the
// power-board facade.
//
// Every getter of a store value throws PowerBoardManager::InvalidData
// ("Invalid data") while the store has not yet read that value from the
// board. Callers are the D-Bus main-loop thread and the core's notification
// threads at the same time; thread safety is the implementation's.
class ConnectorStatus {
public:
    // Called with (power-board number, connector number, the store keys that
    // changed in one update). Board and connector count from 1.
    using ChangedKeysCallback =
        std::function<void(std::uint32_t board, std::uint32_t connector, std::vector<std::string> keys)>;

    virtual ~ConnectorStatus() = default;

    // Runs the KEX "unlock" command through the command queue and returns
    // once it has been carried out; its failure is thrown.
    virtual void unlockConnector() = 0;
    virtual Kovanta_ChargePlatform::ChargerState getChargerState() = 0;  // "ChargerState"
    virtual Kovanta_ChargePlatform::PilotState getPilotState() = 0;      // "PilotState"
    virtual Units::Current getCurrentLimit() = 0;                        // "CurrentLimit"
    virtual Units::Current getActiveCurrentLimit() = 0;
    virtual Units::Power getTotalPowerConsumption() = 0;  // "TotalPowerConsumption"
    virtual Units::Energy getAccumulatedEnergy() = 0;     // "AccumulatedEnergy"
    virtual Units::Time getChargeTime() = 0;              // "ChargeTime"
    virtual Units::Energy getTotalCharge() = 0;           // "TotalCharge"
    virtual Units::Energy getLastCharge() = 0;            // "LastCharge"
    virtual Units::Frequency getFrequency() = 0;          // "Frequency"
    // One value per phase, L1 to L3.
    virtual std::vector<Units::Voltage> getActualVoltage() = 0;   // "ActualVoltage"
    virtual std::vector<Units::Current> getActualCurrent() = 0;   // "ActualCurrent"
    virtual std::vector<Units::Power> getActualRealPower() = 0;   // "ActualRealPower"
    virtual std::uint32_t getPlugCycleCounter() = 0;              // always 0
    virtual std::uint32_t getChargingSessionCounter() = 0;        // always 0
    virtual std::uint32_t getNumberOfPhases() = 0;                // "NumberPhases"
    virtual Units::Current getDeratingMaxAmpere() = 0;            // "DeratingMaxAmpere"
    // 0 unavailable, 1 available; never throws InvalidData.
    virtual std::uint32_t getAvailabilityState() = 0;
    // True while a change to unavailable waits for the end of the session.
    virtual bool isAvailabilityChangeScheduled() = 0;
    // "VehicleSession": the identity of the plug-in the connector is at, or
    // awaits (32 lower-case hexadecimal digits; another value is another
    // vehicle); "" before the board has been read. Never throws.
    virtual std::string getVehicleSession() = 0;

    // ChargingSessionStatus of morvend (0 inactive, 1 active); a change to 0
    // carries out a scheduled change to unavailable.
    virtual void onChargingSessionStatusChanged(std::uint32_t status) = 0;
    // Connector Status of morvend (0 Initial ... 9 Faulted).
    virtual void onConnectorStatusChanged(std::uint32_t status) = 0;

    // Appends `callback`. After every store update and every change of the
    // availability logic the core calls all callbacks in registration order
    // on the thread that made the change (several may run at once). The keys
    // are the store's names; those that back D-Bus properties equal the
    // property names, others ("FaultCode", "ConfigStatusExtended....") occur
    // too. There is no removal: a callback must stay callable for the life of
    // the core (the D-Bus side closes a guard inside its callback when it
    // goes away).
    virtual void registerChangedKeysCallback(ChangedKeysCallback callback) = 0;
};

}  // namespace PowerBoardManager
