/*
 * Runs the program: reads wifi.conf, fetches the pass phrase, then either joins the network or
 * clears the interface. Both paths make blocking calls through a proxy while a MainLoopThread
 * updates its cached properties. connect() sends the calls and then sleeps on a condition
 * variable; the signal handlers on the loop thread wake it to read the cached State again.
 * Expected failures come up as exceptions and are turned into a journal line and a false or 1.
 */
#include "WifiLoader.hpp"

#include "MainLoopThread.hpp"
#include "SecureStore.hpp"
#include "WifiConfig.hpp"
#include "WpaSupplicant.hpp"

#include <filesystem>
#include <kex/logging/Logger.hpp>
#include <stdexcept>

namespace airloom {

// Carries the complete timeout text; Glib::Error, handled apart, gets the "WIFI_CONNECT_FAILED: "
// prefix.
class WifiLoader::ConnectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void WifiLoader::waitForCompleted(WpaSupplicant& supplicant)
{
    // One fixed deadline for the whole wait, so that repeated wake-ups do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + connectTimeout_;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (supplicant.state() == "completed")
            return;
        changed_.wait_until(lock, deadline);
        if (std::chrono::steady_clock::now() < deadline)
            continue;
        // A last look: a State that became "completed" as time ran out still counts.
        if (supplicant.state() == "completed")
            return;
        throw ConnectError("WIFI_CONNECT_TIMEOUT: Connection timeout expired!");
    }
}

void WifiLoader::connect(const Network& network, std::unique_ptr<WpaSupplicant>& proxy)
{
    proxy = std::make_unique<WpaSupplicant>();
    WpaSupplicant& supplicant = *proxy;
    // Taking and releasing the mutex holds the notifier back until the waiter sleeps or has yet to
    // read State, so no wake-up falls in between.
    supplicant.onPropertiesChanged([this] {
        { std::lock_guard<std::mutex> lock(mutex_); }
        changed_.notify_one();
    });
    const auto dictionary = network.dictionary();
    // A State still "completed" from the old connection would end the wait below at once.
    if (supplicant.state() == "completed")
        supplicant.disconnect();
    const std::string added = supplicant.addNetwork(dictionary);
    supplicant.selectNetwork(added);
    waitForCompleted(supplicant);
    // Reached only after success; a timeout throws earlier and leaves the old networks in place.
    for (const auto& other : supplicant.networks()) {
        if (other != added)
            supplicant.removeNetwork(other);
    }
}

bool WifiLoader::enableWiFi(const Network& network)
{
    // Declared before the loop thread: the proxy goes only after the loop
    // has stopped, so none of its signals runs while it is destroyed.
    std::unique_ptr<WpaSupplicant> supplicant;
    const MainLoopThread loop;
    if (const auto error = network.checkError()) {
        logging::log(LOG_ERR, "Invalid Wi-Fi configuration: %s", error->c_str());
        return false;
    }
    try {
        connect(network, supplicant);
    } catch (const ConnectError& error) {
        logging::log(LOG_ERR, "Failed connecting to Wi-Fi network: %s", error.what());
        return false;
    } catch (const Glib::Error& error) {
        logging::log(LOG_ERR, "Failed connecting to Wi-Fi network: WIFI_CONNECT_FAILED: %s",
                     WpaSupplicant::messageOf(error).c_str());
        return false;
    }
    logging::log(LOG_INFO, "Successfully connected to Wi-Fi network '%s'.\n", network.ssid.c_str());
    return true;
}

bool WifiLoader::disableWiFi()
{
    std::unique_ptr<WpaSupplicant> supplicant;  // outlives the loop thread, as in enableWiFi
    const MainLoopThread loop;
    try {
        supplicant = std::make_unique<WpaSupplicant>();
        supplicant->disconnect();
        supplicant->removeAllNetworks();
    } catch (const Glib::Error& error) {
        logging::log(LOG_ERR, "Failed disabling Wi-Fi interface: %s", WpaSupplicant::messageOf(error).c_str());
        return false;
    }
    return true;
}

namespace {

std::string configFile(const Settings& settings)
{
    std::string directory;
    if (settings.configDirectory) {
        directory = *settings.configDirectory;
    } else {
        logging::log(LOG_WARNING, "No configuration directory defined, using fallback.");
        directory = settings.fallbackDirectory;
    }
    // operator/ adds a separator only where one is missing: "/a" and "/a/" both give
    // "/a/wifi.conf".
    return (std::filesystem::path(directory) / "wifi.conf").string();
}

}  // namespace

int run(const Settings& settings)
{
    const std::string file = configFile(settings);
    std::optional<WifiConfig> config;
    try {
        config = WifiConfig::load(file);
    } catch (const WifiConfig::LoadError& error) {
        logging::log(LOG_ERR, "Failed loading Wi-Fi configuration: %s", error.what());
        return 1;
    }

    Network network;
    try {
        // Loaded before "enabled" is looked at, so a token failure ends the run with 1 even when
        // Wi-Fi is to be disabled.
        network.passphrase = loadWifiPassphrase(settings);
    } catch (const PassphraseError& error) {
        logging::log(LOG_ERR, "Failed loading Wi-Fi passphrase: %s", error.what());
        return 1;
    }

    WifiLoader loader(settings.connectTimeout);
    try {
        // Returns before the texts are read, so a bad "ssid" does not stop the disabling.
        if (!config->enabled())
            return loader.disableWiFi() ? 0 : 1;
        network.ssid = config->text("ssid");
        network.bssid = config->text("bssid");
        network.sectype = config->text("sectype");
    } catch (const WifiConfig::ValueError& error) {
        logging::log(LOG_ERR, "Invalid Wi-Fi configuration: %s", error.what());
        return 1;
    }
    return loader.enableWiFi(network) ? 0 : 1;
}

}  // namespace airloom
