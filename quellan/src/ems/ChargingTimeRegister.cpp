/*
 * Derives the running time on each read from two transaction times and a replaceable clock.
 */
#include "ems/ChargingTimeRegister.hpp"

#include "ems/Conversions.hpp"

#include <chrono>

namespace ems {

int64_t ChargingTimeRegister::systemClock_s()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ChargingTimeRegister::ChargingTimeRegister(dbus::ProxyContainer& proxies, Clock now_s)
    : InputRegister32("ChargingTime", 1508), TransactionTimeBase(proxies), now_s_(std::move(now_s))
{
}

uint32_t ChargingTimeRegister::read()
{
    const uint32_t start = readTimeProperty("TransactionStartTime");
    const uint32_t stop = readTimeProperty("TransactionStopTime");
    // A nonzero start equal to the stop still counts as running. Start 1000 and stop 900 at clock
    // 1600 read 600; start 1000 and stop 1200 read 0.
    if (start < stop || start == 0) {
        WALLBOX_LOG(LOG_DEBUG, "Transaction not running. ChargingTime = 0");
        return 0;
    }
    const int64_t now = now_s_();
    // Without this check a start one second ahead would give -1, which twosComplement32 turns into
    // 4294967295.
    if (now < start)
        throw modbussrv::ServerFailureException("TransactionStartTime is future. May never happen!");
    return twosComplement32(now - start);
}

}  // namespace ems
