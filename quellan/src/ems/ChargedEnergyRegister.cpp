/*
 * Converts the session energy from Ws to whole Wh on each read and keeps nothing.
 */
#include "ems/ChargedEnergyRegister.hpp"

#include "ems/Conversions.hpp"
#include "ems/PeerAccess.hpp"

namespace ems {

ChargedEnergyRegister::ChargedEnergyRegister(dbus::ProxyContainer& proxies)
    : InputRegister16("ChargedEnergy", 1502), proxies_(proxies)
{
}

uint16_t ChargedEnergyRegister::read()
{
    WALLBOX_LOG(LOG_DEBUG, "Reading ChargedEnergy from tessard");
    const int64_t energy_Ws = readProperty<int64_t>(proxies_, peerObjects::tessardConnector, "LastCharge");
    // 9000 Ws reads 2, -3600 Ws reads 0, and 235929600 Ws (65536 Wh) reads 65535.
    return saturated16(energy_Ws / 3600);
}

}  // namespace ems
