/*
 * Passes the low half of morvend's combined issue code on as the register value.
 */
#include "ems/ErrorCodeRegister.hpp"

#include "ems/PeerAccess.hpp"

namespace ems {

ErrorCodeRegister::ErrorCodeRegister(dbus::ProxyContainer& proxies)
    : InputRegister16("ErrorCode", 1006), proxies_(proxies)
{
}

uint16_t ErrorCodeRegister::read()
{
    const auto code = readProperty<uint32_t>(proxies_, peerObjects::morvendBoxIssues, "CombinedIssueCode");
    // For example, 0x00050003 reads 0x0003.
    return static_cast<uint16_t>(code & 0xFFFFu);
}

}  // namespace ems
