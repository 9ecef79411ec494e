/*
 * Passes morvend's transaction status through as the register value, with no code table of its
 * own.
 */
#include "ems/ChargeStateRegister.hpp"

#include "ems/PeerAccess.hpp"

namespace ems {

ChargeStateRegister::ChargeStateRegister(dbus::ProxyContainer& proxies)
    : InputRegister16("ChargeState", 1001), proxies_(proxies)
{
}

uint16_t ChargeStateRegister::read()
{
    WALLBOX_LOG(LOG_DEBUG, "Reading Charge State from morvend");
    const auto status = readProperty<uint32_t>(proxies_, peerObjects::morvendConnector, "TransactionStatus");
    // The mask cuts off high bits and does not saturate: 0x10001 would read 1.
    return static_cast<uint16_t>(status & 0xFFFFu);
}

}  // namespace ems
