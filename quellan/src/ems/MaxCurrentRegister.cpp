#include "ems/MaxCurrentRegister.hpp"

#include "ems/Conversions.hpp"
#include "ems/PeerAccess.hpp"
#include "framework/Logger.hpp"

namespace ems {

StaticCurrentLimitRegister::StaticCurrentLimitRegister(const std::string& name, uint16_t address,
                                                       std::string readingLine, std::chrono::milliseconds callTimeout)
    : InputRegister16(name, address), readingLine_(std::move(readingLine)), callTimeout_(callTimeout)
{
}

uint16_t StaticCurrentLimitRegister::read()
{
    WALLBOX_LOG(LOG_DEBUG, "%s", readingLine_.c_str());
    const std::string property = "CombinedStaticCurrentLimit";
    const auto limit_mA = fetchProperty<int32_t>(peerObjects::tessardPowerBoards, property, callTimeout_,
                                                 "DBus error by getting " + property + ":");
    return saturated16(limit_mA / 1000);
}

}  // namespace ems
