#pragma once

#include <cstdint>
#include <string>

namespace Charging {

// gatewarden's AuthorizedTag of a power board (the struct (tag s, type u,
// a{sv}) of com.kovanta.Authorization2.State) as tessard's core knows it:
// the tag's type and a digest of the tag, never the tag itself. A card's
// id is personal data: the D-Bus side makes the digest as the value comes
// in (dbus::authorizedTag), and the core keeps, stores and compares only
// that.
struct AuthorizedTag {
    // The type of free charging's tag (gatewarden's FreeChargingID).
    static constexpr std::uint32_t freeChargingType = 5;

    std::uint32_t type = 0;
    // SHA-256 of the tag's UTF-8 bytes, 64 lower-case hexadecimal digits.
    std::string digest;

    bool isFreeCharging() const { return type == freeChargingType; }
    bool operator==(const AuthorizedTag& other) const { return type == other.type && digest == other.digest; }
    bool operator!=(const AuthorizedTag& other) const { return !(*this == other); }
};

// The authorisation of a power board as gatewarden holds it at one moment
// (its ChargingAuthStatus, 1 authorised, and its AuthorizedTag), read in one
// answer.
struct GatewardenAuthorisation {
    std::uint32_t status = 0;
    AuthorizedTag tag;
};

}  // namespace Charging
