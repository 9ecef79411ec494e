#include "ems/ChargedEnergyRegister.hpp"

#include "ems/Conversions.hpp"

namespace ems {

ChargedEnergyRegister::ChargedEnergyRegister()
    : InputRegister16("ChargedEnergy", 1502), tessard_(peerObjects::tessardConnector, "tessard")
{
}

uint16_t ChargedEnergyRegister::read()
{
    WALLBOX_LOG(LOG_DEBUG, "Reading ChargedEnergy from tessard");
    const int64_t energy_Ws = tessard_.readProperty<int64_t>("LastCharge");
    return saturated16(energy_Ws / 3600);
}

}  // namespace ems
