#pragma once

// The small enumerations of the energy manager's settings and their fixed
// maps to what the settings database stores.

#include <map>
#include <string>

namespace nmstate {

// Operating mode chosen by the mode loop; stored under "Mode" as its number.
enum class ModbusMode : unsigned {
    Off = 0,   // the Modbus server runs without registers
    Hems = 1,  // the Modbus server serves its register map to a HEMS
    Dlm = 2,   // dynamic load management from an external smart meter
};

// The network the Modbus server listens on; stored under "ConnectionType" as
// its name ("LAN", "WLAN", "AUTO").
enum class ConnectionType : unsigned {
    Lan = 0,
    Wlan = 1,
    Auto = 2,  // no particular interface: every local address
};

// Where the external smart meter sits; stored under "ExternalMeterPosition".
enum class ExternalMeterPosition : unsigned {
    WholeInstallation = 0,  // the meter measures the charger too
    WithoutCharger = 1,     // the charger's own current is added to the reading
};

// mode -> number stored under "Mode" (and shown by Config1 "ModBusMode").
const std::map<ModbusMode, unsigned>& modeMap();
// connection type -> name stored under "ConnectionType".
const std::map<ConnectionType, std::string>& connectionTypeMap();
// stored connection-type name -> network interface ("LAN" "eth0", "WLAN"
// "wlan0sta", "AUTO" "").
const std::map<std::string, std::string>& networkInterfaceMap();
// position -> number stored under "ExternalMeterPosition".
const std::map<ExternalMeterPosition, unsigned>& positionMap();

}  // namespace nmstate
