/*
 * Picks one phase's current out of the array that the proxy container holds.
 */
#include "ems/PhaseCurrentRegister.hpp"

#include "ems/Conversions.hpp"
#include "ems/PeerAccess.hpp"

#include <vector>

namespace ems {

PhaseCurrentRegister::PhaseCurrentRegister(dbus::ProxyContainer& proxies, const std::string& name, uint16_t address,
                                           std::size_t phase)
    : InputRegister16(name, address), phase_(phase), proxies_(proxies)
{
}

uint16_t PhaseCurrentRegister::read()
{
    WALLBOX_LOG(LOG_DEBUG, "Reading Actual Current (%zu) from tessard", phase_ + 1);
    const std::string property = "ActualCurrent";
    const auto currents_mA = readProperty<std::vector<int32_t>>(proxies_, peerObjects::tessardConnector, property);
    // Must come before the indexing, which checks no bounds: with two elements, phase_ 2 throws
    // here.
    requireElement(currents_mA, phase_, property);
    // Stays in mA, so 70000 mA is answered as 65535.
    return saturated16(currents_mA[phase_]);
}

}  // namespace ems
