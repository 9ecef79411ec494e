#include "KexObject.hpp"

#include <kex/Limits.hpp>

#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

namespace kexpy {

namespace {

// The com-board status flags a script can set: bits 0 to 2 of its number.
constexpr int scriptStatusBits = 3;

}  // namespace

KexObject::KexObject() : KexObject(Kex::defaultDevicePath) {}

KexObject::KexObject(const std::string& port) : handler_(port, readTimeout_ms) {}

Kex::VersionInfo KexObject::getVersionInfo()
{
    const std::lock_guard<std::mutex> lock(handlerMutex_);
    return handler_.getVersionInfo();
}

Kex::BasicInfo KexObject::getBasicInfo()
{
    const std::lock_guard<std::mutex> lock(handlerMutex_);
    return handler_.getBasicInfo();
}

void KexObject::triggerPowerBoardReset()
{
    const std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_.triggerPowerBoardReset();
}

void KexObject::setLocalCrcUsage(bool use)
{
    const std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_.setLocalCrcUsage(use);
}

void KexObject::enablePowerBoardCrcUsage()
{
    const std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_.enablePowerBoardCrcUsage();
}

void KexObject::disablePowerBoardCrcUsage()
{
    const std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_.disablePowerBoardCrcUsage();
}

void KexObject::setLocalAckUsage(bool use)
{
    const std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_.setLocalAckUsage(use);
}

void KexObject::enableAcknowledgment()
{
    const std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_.enableAcknowledgment();
}

void KexObject::disableAcknowledgment()
{
    const std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_.disableAcknowledgment();
}

void KexObject::setStreamedStatusInterval(long long seconds)
{
    // Units::Time is unsigned and saturates: -1 would become 0 and send
    // "stream,0" (streaming off) instead of being refused, and the handler
    // reports a time by its low 32 bits. Numbers it cannot report faithfully
    // are refused here with the library's text.
    if (seconds < 0 || seconds > std::numeric_limits<std::uint32_t>::max()) {
        throw std::out_of_range("value (" + std::to_string(seconds) + ") is out of range (" +
                                std::to_string(Kex::minStreamedStatusInterval.value) + "-" +
                                std::to_string(Kex::maxStreamedStatusInterval.value) + ")");
    }
    const std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_.setStreamedStatusInterval(Units::Time(seconds));
}

void KexObject::setComBoardStatus(long long bits)
{
    std::set<Kovanta_ChargePlatform::ComBoardStatus> statuses;
    const auto pattern = static_cast<unsigned long long>(bits);
    for (int bit = 0; bit < scriptStatusBits; ++bit) {
        if ((pattern >> bit) & 1U)
            statuses.insert(static_cast<Kovanta_ChargePlatform::ComBoardStatus>(bit));
    }
    const std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_.setComBoardStatus(statuses);
}

}  // namespace kexpy
