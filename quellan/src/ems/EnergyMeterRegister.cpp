#include "ems/EnergyMeterRegister.hpp"

#include "ems/Conversions.hpp"

namespace ems {

EnergyMeterRegister::EnergyMeterRegister()
    : InputRegister32("EnergyMeter", 1036), tessard_(peerObjects::tessardConnector, "tessard")
{
}

uint32_t EnergyMeterRegister::read()
{
    WALLBOX_LOG(LOG_DEBUG, "Reading Energy Meter from tessard");
    const int64_t energy_Ws = tessard_.readProperty<int64_t>("TotalCharge");
    WALLBOX_LOG(LOG_DEBUG, "Received from tessard %lld Ws", static_cast<long long>(energy_Ws));
    return twosComplement32(energy_Ws / 3600);
}

}  // namespace ems
