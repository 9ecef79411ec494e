#include "ems/TotalChargeActivePowerRegister.hpp"

#include "ems/Conversions.hpp"

namespace ems {

TotalChargeActivePowerRegister::TotalChargeActivePowerRegister()
    : InputRegister32("TotalChargeActivePower", 1020), tessard_(peerObjects::tessardConnector, "tessard")
{
}

uint32_t TotalChargeActivePowerRegister::read()
{
    WALLBOX_LOG(LOG_DEBUG, "Reading Total Charge Active Power from tessard");
    const int32_t power_mW = tessard_.readProperty<int32_t>("TotalPowerConsumption");
    return twosComplement32(power_mW / 1000);
}

}  // namespace ems
