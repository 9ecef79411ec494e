/*
 * Converts tessard's total energy from Ws to Wh on each read.
 */
#include "ems/EnergyMeterRegister.hpp"

#include "ems/Conversions.hpp"
#include "ems/PeerAccess.hpp"

namespace ems {

EnergyMeterRegister::EnergyMeterRegister(dbus::ProxyContainer& proxies)
    : InputRegister32("EnergyMeter", 1036), proxies_(proxies)
{
}

uint32_t EnergyMeterRegister::read()
{
    WALLBOX_LOG(LOG_DEBUG, "Reading Energy Meter from tessard");
    const int64_t energy_Ws = readProperty<int64_t>(proxies_, peerObjects::tessardConnector, "TotalCharge");
    WALLBOX_LOG(LOG_DEBUG, "Received from tessard %lld Ws", static_cast<long long>(energy_Ws));
    // Wraps where ChargedEnergy saturates: 7200000 Ws reads 2000, and -3600 Ws reads 0xFFFFFFFF.
    return twosComplement32(energy_Ws / 3600);
}

}  // namespace ems
