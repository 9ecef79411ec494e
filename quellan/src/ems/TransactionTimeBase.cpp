/*
 * Fetches transaction times and splits seconds since 1970 into decimal hhmmss.
 */
#include "ems/TransactionTimeBase.hpp"

#include "ems/PeerAccess.hpp"

namespace ems {

uint32_t TransactionTimeBase::readTimeProperty(const std::string& name)
{
    return readProperty<uint32_t>(proxies_, peerObjects::morvendConnector, name);
}

uint32_t TransactionTimeBase::timeOfDay(uint32_t time_s)
{
    // For 1700000000 this leaves 80000: hour 22, minute 800 / 60 = 13, second 20.
    const uint32_t secondOfDay = time_s % 86400u;
    const uint32_t hour = secondOfDay / 3600u;
    const uint32_t minute = secondOfDay % 3600u / 60u;
    const uint32_t second = secondOfDay % 60u;
    return hour * 10000u + minute * 100u + second;
}

}  // namespace ems
