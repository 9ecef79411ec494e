/*
 * Turns a signed milliwatt property into a register value in watts on each read.
 */
#include "ems/TotalChargeActivePowerRegister.hpp"

#include "ems/Conversions.hpp"
#include "ems/PeerAccess.hpp"

namespace ems {

TotalChargeActivePowerRegister::TotalChargeActivePowerRegister(dbus::ProxyContainer& proxies)
    : InputRegister32("TotalChargeActivePower", 1020), proxies_(proxies)
{
}

uint32_t TotalChargeActivePowerRegister::read()
{
    WALLBOX_LOG(LOG_DEBUG, "Reading Total Charge Active Power from tessard");
    const int32_t power_mW = readProperty<int32_t>(proxies_, peerObjects::tessardConnector, "TotalPowerConsumption");
    // The division runs while the value is still signed, so -1500 gives -1.
    return twosComplement32(power_mW / 1000);
}

}  // namespace ems
