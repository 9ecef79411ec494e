#pragma once

// wpa_supplicant's first interface object over D-Bus.

#include "Network.hpp"

#include <functional>
#include <giomm/dbusproxy.h>
#include <string>
#include <utility>
#include <vector>

namespace airloom {

// A proxy of "fi.w1.wpa_supplicant1.Interface" at
// "/fi/w1/wpa_supplicant1/Interfaces/0" of "fi.w1.wpa_supplicant1" on the
// system bus. Calls are synchronous with the default time-out; properties
// are read from the proxy's cache, which a main loop on the default context
// keeps current (see MainLoopThread). Every failure throws Glib::Error.
// Create and call from one thread.
class WpaSupplicant {
public:
    WpaSupplicant();
    ~WpaSupplicant();
    WpaSupplicant(const WpaSupplicant&) = delete;
    WpaSupplicant& operator=(const WpaSupplicant&) = delete;

    // Cached "State" ("" when unknown) and "Networks".
    std::string state() const;
    std::vector<std::string> networks() const;

    void disconnect();
    std::string addNetwork(const NetworkDictionary& dictionary);
    void selectNetwork(const std::string& network);
    void removeNetwork(const std::string& network);
    void removeAllNetworks();

    // Calls `wake` on the main loop's thread for wpa_supplicant's own
    // "PropertiesChanged" signal and for every change of the cached
    // properties. Must not block.
    void onPropertiesChanged(std::function<void()> wake);

    // The message of a D-Bus error as its sender wrote it (without GIO's
    // "GDBus.Error:<name>: " prefix).
    static std::string messageOf(const Glib::Error& error);

private:
    Glib::VariantContainerBase call(const char* method, const Glib::VariantContainerBase& parameters);

    Glib::RefPtr<Gio::DBus::Proxy> proxy_;
    gulong signalHandler_ = 0;      // 0: not connected
    gulong propertiesHandler_ = 0;
};

}  // namespace airloom
