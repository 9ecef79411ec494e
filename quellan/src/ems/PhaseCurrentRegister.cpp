#include "ems/PhaseCurrentRegister.hpp"

#include "ems/Conversions.hpp"

#include <vector>

namespace ems {

PhaseCurrentRegister::PhaseCurrentRegister(const std::string& name, uint16_t address, std::size_t phase)
    : InputRegister16(name, address), phase_(phase), tessard_(peerObjects::tessardConnector, "tessard")
{
}

uint16_t PhaseCurrentRegister::read()
{
    WALLBOX_LOG(LOG_DEBUG, "Reading Actual Current (%zu) from tessard", phase_ + 1);
    const std::string property = "ActualCurrent";
    const auto currents_mA = tessard_.readProperty<std::vector<int32_t>>(property);
    requireElement(currents_mA, phase_, property);
    return saturated16(currents_mA[phase_]);
}

}  // namespace ems
