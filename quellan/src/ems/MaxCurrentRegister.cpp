#include "ems/MaxCurrentRegister.hpp"

#include "ems/Conversions.hpp"

namespace ems {

StaticCurrentLimitRegister::StaticCurrentLimitRegister(const std::string& name, uint16_t address,
                                                       std::string readingLine)
    : InputRegister16(name, address),
      readingLine_(std::move(readingLine)),
      tessard_(peerObjects::tessardPowerBoards, "tessard")
{
}

uint16_t StaticCurrentLimitRegister::read()
{
    QLOG(LOG_INFO, "%s", readingLine_.c_str());
    const int32_t limit_mA = tessard_.readProperty<int32_t>("CombinedStaticCurrentLimit");
    return saturated16(limit_mA / 1000);
}

}  // namespace ems
