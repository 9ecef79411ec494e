#pragma once

#include <cstdint>

namespace gatewarden::authorization {

// Type of an authorised tag, carried as u on D-Bus. The daemon itself
// produces these three; any other value of RemoteAuthorization (version 2)
// is stored and published unchanged.
namespace AuthorizedTagType {
constexpr std::uint32_t Remote = 0;        // RemoteAuthorization of version 1
constexpr std::uint32_t FreeCharging = 5;  // tag from FreeChargingID
constexpr std::uint32_t Initial = 7;       // before any authorisation
}  // namespace AuthorizedTagType

// The tag of a board before any authorisation, and of free charging when
// FreeChargingID is empty.
constexpr const char* kFreeChargingTag = "#freecharging";

// ChargingAuthStatus values.
constexpr std::uint32_t kNotAuthorized = 0;
constexpr std::uint32_t kAuthorized = 1;

}  // namespace gatewarden::authorization
