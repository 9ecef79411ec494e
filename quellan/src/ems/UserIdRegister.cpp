/*
 * Packs a four-byte slice of a string property into one 32-bit register value, fetching the whole
 * string on every read.
 */
#include "ems/UserIdRegister.hpp"

#include "ems/PeerAccess.hpp"

#include <algorithm>
#include <string>

namespace ems {

UserIdRegisterBase::UserIdRegisterBase(uint16_t offset, dbus::ProxyContainer& proxies)
    : InputRegister32("UserId[" + std::to_string(offset) + ".." + std::to_string(offset + 3) + "]",
                      static_cast<uint16_t>(1600 + offset / 2)),
      offset_(offset),
      proxies_(proxies)
{
}

uint32_t UserIdRegisterBase::read()
{
    const std::string tag = readProperty<std::string>(proxies_, peerObjects::gatewardenBoard, "AuthorizedTag");
    // Covers the empty tag too, and keeps the unsigned subtraction below from wrapping.
    if (offset_ >= tag.size())
        return 0;
    const std::size_t length = std::min<std::size_t>(4, tag.size() - offset_);
    WALLBOX_LOG(LOG_DEBUG, "partial idTag: offset %u, %zu bytes", static_cast<unsigned>(offset_), length);
    uint32_t packed = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // At offset 4 the tag "ABCDEF" gives 0x45460000. The cast keeps bytes above 0x7F from
        // sign-extending.
        const uint8_t byte = i < length ? static_cast<uint8_t>(tag[offset_ + i]) : 0;
        packed = (packed << 8) | byte;
    }
    return packed;
}

}  // namespace ems
