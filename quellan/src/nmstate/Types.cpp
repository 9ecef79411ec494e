/*
 * Gives the setting enumerations their stored form through lookup tables, each built on the first
 * call and handed out by const reference to one shared copy.
 */
#include "nmstate/Types.hpp"

namespace nmstate {

const std::map<ModbusMode, unsigned>& modeMap()
{
    static const std::map<ModbusMode, unsigned> map{
        {ModbusMode::Off, 0}, {ModbusMode::Hems, 1}, {ModbusMode::Dlm, 2}};
    return map;
}

const std::map<ConnectionType, std::string>& connectionTypeMap()
{
    static const std::map<ConnectionType, std::string> map{
        {ConnectionType::Lan, "LAN"}, {ConnectionType::Wlan, "WLAN"}, {ConnectionType::Auto, "AUTO"}};
    return map;
}

// Keyed by the stored name rather than the enumerator, so a lookup goes through connectionTypeMap
// first: Wlan gives "WLAN", which gives "wlan0sta".
const std::map<std::string, std::string>& networkInterfaceMap()
{
    static const std::map<std::string, std::string> map{{"LAN", "eth0"}, {"WLAN", "wlan0sta"}, {"AUTO", ""}};
    return map;
}

const std::map<ExternalMeterPosition, unsigned>& positionMap()
{
    static const std::map<ExternalMeterPosition, unsigned> map{
        {ExternalMeterPosition::WholeInstallation, 0}, {ExternalMeterPosition::WithoutCharger, 1}};
    return map;
}

}  // namespace nmstate
