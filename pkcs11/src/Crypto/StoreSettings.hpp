#pragma once

// Where the secure store of the device lives. Installed programs use exactly
// these; only test builds of the tools take other values.

namespace Crypto {

// The OP-TEE PKCS#11 client module.
inline constexpr const char* pkcs11ModulePath = "/usr/lib/libckteec.so.0";
// The label of the system's token.
inline constexpr const char* systemTokenLabel = "zelk3";
// The token's user PIN: the file's text up to the first line feed.
inline constexpr const char* tokenPinFile = "/etc/zelk3-token-pin";

}  // namespace Crypto
