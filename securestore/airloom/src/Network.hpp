#pragma once

// The network that wpa_supplicant is asked to join.

#include "Pkcs11/SecureBuffer.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace airloom {

struct Network {
    std::string ssid;    // at most 32 bytes, may be empty
    std::string bssid;   // empty (any access point) or 17 characters
    std::string sectype; // "None", "WPA2", "WPA3", "OWE" or "Auto"
    Pkcs11::SecureString passphrase;

    // The first failed check, e.g. "WIFI_CONNECT_FAILED: Invalid SSID.", in
    // the order sectype, SSID, BSSID; nothing when the network is valid.
    std::optional<std::string> checkError() const;

    // AddNetwork's dictionary, every value a string: "ssid", "key_mgmt",
    // "psk" and "proto" ("RSN") as the security type asks, "bssid" unless
    // empty. Only for a network without checkError().
    std::vector<std::pair<std::string, std::string>> dictionary() const;
};

}  // namespace airloom
