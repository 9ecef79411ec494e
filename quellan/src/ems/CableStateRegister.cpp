/*
 * Turns two of tessard's connector properties into one cable code; the getters are virtual, so a
 * subclass can supply both states without a bus.
 */
#include "ems/CableStateRegister.hpp"

#include "ems/PeerAccess.hpp"

#include <string>

namespace ems {

CableStateRegister::CableStateRegister(dbus::ProxyContainer& proxies)
    : InputRegister16("CableState", 1004), proxies_(proxies)
{
}

uint16_t CableStateRegister::read()
{
    WALLBOX_LOG(LOG_DEBUG, "Reading Cable State from tessard");
    const int32_t pilot = getPilotState();
    switch (pilot) {
    case 0:
        return 1;
    case 1:
        return 2;
    case 2:
        // The two states come from separate reads, and code 3 needs both to be 2: pilot 2 with
        // charger state 1 gives 2.
        return getChargerState() == 2 ? 3 : 2;
    default:
        throw modbussrv::ServerFailureException("Not convertible pilot state: " + std::to_string(pilot));
    }
}

int32_t CableStateRegister::getPilotState()
{
    return readProperty<int32_t>(proxies_, peerObjects::tessardConnector, "PilotState");
}

uint32_t CableStateRegister::getChargerState()
{
    return readProperty<uint32_t>(proxies_, peerObjects::tessardConnector, "ChargerState");
}

}  // namespace ems
