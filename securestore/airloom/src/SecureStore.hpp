#pragma once

// The Wi-Fi pass phrase from the secure store.

#include "Pkcs11/SecureBuffer.hpp"
#include "Settings.hpp"

#include <stdexcept>

namespace airloom {

// Why the pass phrase could not be loaded: the return-value name of a token
// error while opening or logging in, the store's texts ("Wi-Fi pre-shared
// key not found!", "Retrieving Wi-Fi pre-shared key failed: ..."), or the
// reason a module could not be loaded.
class PassphraseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Opens the store read-only by the token label, reads "wifi"/"psk" and
// closes the store again before returning.
Pkcs11::SecureString loadWifiPassphrase(const Settings& settings);

}  // namespace airloom
