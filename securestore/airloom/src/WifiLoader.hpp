#pragma once

// airloom's run: wifi.conf and the token's pass phrase into wpa_supplicant.

#include "Network.hpp"
#include "Settings.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace airloom {

// One run of the loader (main thread). Reports through the journal:
//   4 "No configuration directory defined, using fallback."
//   3 "Failed loading Wi-Fi configuration: <reason>"
//   3 "Failed loading Wi-Fi passphrase: <reason>"
//   3 "Invalid Wi-Fi configuration: <check or conversion>"
//   3 "Failed connecting to Wi-Fi network: WIFI_CONNECT_FAILED: <D-Bus message>"
//   3 "Failed connecting to Wi-Fi network: WIFI_CONNECT_TIMEOUT: Connection timeout expired!"
//   6 "Successfully connected to Wi-Fi network '<ssid>'.\n"
//   3 "Failed disabling Wi-Fi interface: <D-Bus message>"
// The pass phrase is never logged.
class WpaSupplicant;

class WifiLoader {
public:
    explicit WifiLoader(std::chrono::milliseconds connectTimeout) : connectTimeout_(connectTimeout) {}

    // Connects wpa_supplicant's first interface to `network` and waits for
    // State "completed"; then removes every other network. True on success.
    bool enableWiFi(const Network& network);

    // Disconnects and removes every network. True when both calls succeed.
    bool disableWiFi();

private:
    class ConnectError;
    void waitForCompleted(WpaSupplicant& supplicant);
    // Creates the proxy into `proxy` (the caller keeps it beyond its loop).
    void connect(const Network& network, std::unique_ptr<WpaSupplicant>& proxy);

    std::chrono::milliseconds connectTimeout_;
    std::mutex mutex_;  // guards the check of State against a wake-up between check and wait
    std::condition_variable changed_;
};

// The whole program: the configuration directory, wifi.conf, the pass
// phrase, then enableWiFi or disableWiFi. Returns the exit status: 0 after
// a completed connection or a successful disabling, 1 after any failure.
int run(const Settings& settings);

}  // namespace airloom
