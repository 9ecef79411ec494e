#pragma once

// A stand-in of wpa_supplicant's D-Bus service for airloom's tests.

#include "FakeService.hpp"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace airloom_test {

// Owns "fi.w1.wpa_supplicant1" on the private bus and serves
// "fi.w1.wpa_supplicant1.Interface" at "/fi/w1/wpa_supplicant1/Interfaces/0":
// properties State and Networks, methods Disconnect, AddNetwork (new paths
// .../Networks/<n>), SelectNetwork, RemoveNetwork, RemoveAllNetworks, and
// the interface's own PropertiesChanged signal. Every change of State or
// Networks is announced twice, as wpa_supplicant does: the standard
// org.freedesktop.DBus.Properties.PropertiesChanged and its own signal.
// SelectNetwork makes the State "completed" a little later unless
// completeOnSelect(false). Every call is recorded.
class FakeWpaSupplicant {
public:
    static constexpr const char* path = "/fi/w1/wpa_supplicant1/Interfaces/0";
    static constexpr const char* interface = "fi.w1.wpa_supplicant1.Interface";

    explicit FakeWpaSupplicant(const std::string& busAddress);

    // Sets State (announced as above).
    void setState(const std::string& state);
    // A network configured before the run; returns its path.
    std::string addExistingNetwork();
    // Whether SelectNetwork leads to State "completed".
    void completeOnSelect(bool complete);
    // Answers every later call of `method` with org.freedesktop.DBus.Error.Failed and `message`.
    void refuse(const std::string& method, const std::string& message);

    // Method names in the order received.
    std::vector<std::string> methodCalls() const;
    // The dictionaries of the AddNetwork calls, every value a string.
    std::vector<std::map<std::string, std::string>> addedNetworks() const;
    // The networks now configured.
    std::vector<std::string> networks() const;

private:
    Glib::VariantContainerBase answer(const testtools::FakeService::Call& call);
    void announce(const std::string& name, const Glib::VariantBase& value);
    void publishNetworks();

    mutable std::mutex mutex_;  // guards everything below but service_
    std::vector<std::string> networks_;
    int nextNetwork_ = 0;
    bool completeOnSelect_ = true;
    std::map<std::string, std::string> refusals_;
    // Last: it goes first, so that no call it answers reaches the members
    // above once they are gone.
    testtools::FakeService service_;
};

}  // namespace airloom_test
