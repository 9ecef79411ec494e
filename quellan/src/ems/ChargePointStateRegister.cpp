/*
 * Reads morvend's connector status and translates it with codeOf(), a static function without bus
 * access, so the table can be used apart from a read.
 */
#include "ems/ChargePointStateRegister.hpp"

#include "ems/PeerAccess.hpp"

namespace ems {

ChargePointStateRegister::ChargePointStateRegister(dbus::ProxyContainer& proxies)
    : InputRegister16("ChargePointState", 1000), proxies_(proxies)
{
}

uint16_t ChargePointStateRegister::codeOf(uint32_t status)
{
    switch (status) {
    case 2:  // Preparing
        return 1;
    case 3:  // Charging
        return 3;
    case 4:  // SuspendedEV
    case 5:  // SuspendedEVSE
    case 6:  // Finishing
        return 4;
    case 7:  // Reserved
        return 8;
    case 9:  // Faulted
        return 7;
    // Also takes 0, 1, 8 and anything above 9: a status without a code of its own reads 0 and does
    // not fail the read, unlike an unknown pilot state in CableState.
    default:  // Initial, Available, Unavailable, unknown
        return 0;
    }
}

uint16_t ChargePointStateRegister::read()
{
    WALLBOX_LOG(LOG_DEBUG, "Reading Charge Point State from morvend");
    const uint32_t status = readProperty<uint32_t>(proxies_, peerObjects::morvendConnector, "Status");
    WALLBOX_LOG(LOG_DEBUG, "Received status: %u", status);
    const uint16_t code = codeOf(status);
    WALLBOX_LOG(LOG_DEBUG, "Returning ret_val=%d", static_cast<int>(code));
    return code;
}

}  // namespace ems
