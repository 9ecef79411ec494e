#pragma once

// What airloom reads besides wifi.conf.

#include <chrono>
#include <optional>
#include <string>

namespace airloom {

struct Settings {
    // EVSE_WIFI_CONFIG_DIR when it is set (also when empty); else nothing,
    // and fallbackDirectory is used.
    std::optional<std::string> configDirectory;
    std::string fallbackDirectory = "/var/lib/configuration/orrin/";
    // The secure store with the pass phrase ("wifi"/"psk").
    std::string modulePath;
    std::string tokenLabel;
    std::string pinFile;
    // How long to wait for wpa_supplicant's State "completed".
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(120)};
};

// The installed program: EVSE_WIFI_CONFIG_DIR, the device's module, token
// label and PIN file, the fallback directory and 120 s. The test build
// (never installed) also takes AIRLOOM_TEST_FALLBACK_DIR, AIRLOOM_TEST_MODULE,
// AIRLOOM_TEST_TOKEN_LABEL, AIRLOOM_TEST_PIN_FILE and
// AIRLOOM_TEST_CONNECT_TIMEOUT_MS when set.
Settings settingsFromEnvironment();

}  // namespace airloom
