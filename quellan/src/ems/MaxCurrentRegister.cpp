/*
 * Answers a current capability from the proxy container's copy of one limit, so a failed lookup
 * leaves read() as an exception before any conversion.
 */
#include "ems/MaxCurrentRegister.hpp"

#include "ems/Conversions.hpp"
#include "ems/PeerAccess.hpp"
#include "framework/Logger.hpp"

namespace ems {

StaticCurrentLimitRegister::StaticCurrentLimitRegister(dbus::ProxyContainer& proxies, const std::string& name,
                                                       uint16_t address, std::string readingLine)
    : InputRegister16(name, address), proxies_(proxies), readingLine_(std::move(readingLine))
{
}

uint16_t StaticCurrentLimitRegister::read()
{
    WALLBOX_LOG(LOG_DEBUG, "%s", readingLine_.c_str());
    const auto limit_mA = readProperty<int32_t>(proxies_, peerObjects::tessardPowerBoards, "CombinedStaticCurrentLimit");
    // Whole amperes only: the division drops the fraction, so 15999 mA reads as 15.
    return saturated16(limit_mA / 1000);
}

}  // namespace ems
