/*
 * Serves a transaction time as a 32-bit register value: every read fetches the property again and
 * converts it, keeping no result.
 */
#include "ems/TimeOfDayRegister.hpp"

namespace ems {

TimeOfDayRegister::TimeOfDayRegister(const std::string& name, uint16_t address, std::string property,
                                     dbus::ProxyContainer& proxies)
    : InputRegister32(name, address), TransactionTimeBase(proxies), property_(std::move(property))
{
}

uint32_t TimeOfDayRegister::read()
{
    return timeOfDay(readTimeProperty(property_));
}

}  // namespace ems
