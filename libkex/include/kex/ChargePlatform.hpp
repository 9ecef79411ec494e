#pragma once

#include <cstdint>

// Enumerations shared by the KEX library, the power-board daemon and the other
// programs of the charge platform. All of them are 32 bits wide; values the
// board reports that have no enumerator of their own are still carried as
// their numbers.
namespace Kovanta_ChargePlatform {

// EVSE system type as the board reports it by a two-letter code
// (Kex::nameToEvseSystemType). 0 means that the board did not name it.
enum class EvseSystemType : std::int32_t {
    Unknown = 0,
    Home = 1,          // "HM"
    HomePlus = 2,      // "HP"
    Business = 3,      // "BS"
    BusinessPlus = 4,  // "BP"
    Public = 5,        // "PU"
    PublicDuo = 6,     // "PD"
    Fleet = 7,         // "FL"
    FleetExpress = 8,  // "FX"
};

// KEX protocol revision of the board. The numbering is part of the interface:
// the daemon compares revisions by number, and "02E" comes before "02D".
enum class KexRevision : std::int32_t {
    Unknown = 0,
    Rev02E = 1,
    Rev02D = 2,
    Rev02G = 3,
    Rev02H = 4,
    Rev0AA = 5,
    Rev0AB = 6,
    Rev0AC = 7,
    Rev0AD = 8,
    Rev0AE = 9,
};

// Installation region; selects the expected voltage tolerances.
enum class InstallationRegionCode : std::int32_t {
    WIDE_RANGE_INPUT_VOLTAGE = 0,
    UK = 1,
    EU = 2,
};

// Status flags of the com board (this controller). Value n is bit n of the
// number sent with "comstatus" and reported back as "CBS".
enum class ComBoardStatus : std::int32_t {
    FirmwareUpdateRunning = 0,
    BluetoothConnected = 1,
    SystemNotReady = 7,  // raised while the controller is not (yet) in service
    FirmwareUpdatePending = 8,
};

// Fault and warning codes of the power board. Value n is bit n of the
// 64-bit fault-code number of the status responses; all 64 values occur.
enum class PowerBoardError : std::int32_t {};

// Charger state as the board reports it (signed on the wire).
enum class ChargerState : std::int32_t {
    Charging = 2,  // a charging session is in progress
};

// Control-pilot state as the board reports it; 0 means no vehicle.
enum class PilotState : std::int32_t {
    Unknown = -1,
    NoVehicle = 0,
    VehicleConnected = 1,
    VehicleReady = 2,
};

// State of the link to the power board.
enum class PowerBoardCommunicationStatus : std::int32_t {
    Lost = 0,
    Working = 1,
};

}  // namespace Kovanta_ChargePlatform
