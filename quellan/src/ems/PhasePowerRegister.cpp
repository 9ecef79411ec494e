/*
 * Picks one phase's power out of the proxy container's array, checking that the element exists
 * before indexing it.
 */
#include "ems/PhasePowerRegister.hpp"

#include "ems/Conversions.hpp"
#include "ems/PeerAccess.hpp"

#include <vector>

namespace ems {

PhasePowerRegister::PhasePowerRegister(dbus::ProxyContainer& proxies, const std::string& name, uint16_t address,
                                           std::size_t phase)
    : InputRegister32(name, address), phase_(phase), proxies_(proxies)
{
}

uint32_t PhasePowerRegister::read()
{
    WALLBOX_LOG(LOG_DEBUG, "Reading Power L%zu from tessard", phase_ + 1);
    const std::string property = "ActualRealPower";
    const auto powers_mW = readProperty<std::vector<int32_t>>(proxies_, peerObjects::tessardConnector, property);
    requireElement(powers_mW, phase_, property);
    // Dividing while the value is still signed keeps negative power right: -2500 mW becomes -2 W,
    // sent as 0xFFFFFFFE.
    return twosComplement32(powers_mW[phase_] / 1000);
}

}  // namespace ems
