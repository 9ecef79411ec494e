#pragma once

// The network that wpa_supplicant is asked to join.

#include "Pkcs11/SecureBuffer.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace airloom {

// AddNetwork's entries (key, string value); the values, the pass phrase
// among them, are wiped when the dictionary goes.
class NetworkDictionary {
public:
    using Entries = std::vector<std::pair<std::string, std::string>>;

    explicit NetworkDictionary(Entries entries) : entries_(std::move(entries)) {}
    ~NetworkDictionary();
    NetworkDictionary(const NetworkDictionary&) = delete;
    NetworkDictionary& operator=(const NetworkDictionary&) = delete;

    const Entries& entries() const { return entries_; }

private:
    Entries entries_;
};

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
    NetworkDictionary dictionary() const;
};

}  // namespace airloom
