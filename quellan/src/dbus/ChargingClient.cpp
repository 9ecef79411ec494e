/*
 * Sends additions and removals of charging profiles to lumend as calls that the calling thread
 * waits for. Each function builds the parameters and the lane key from the same argument, and
 * callStation adds the fixed destination.
 */
#include "dbus/ChargingClient.hpp"

#include "dbus/Peers.hpp"
#include "dbus/ProxyContainer.hpp"

namespace dbus {

namespace {

void callStation(const ProxyContainer& proxies, const char* method, const Glib::VariantContainerBase& parameters,
                 std::chrono::milliseconds timeout, const std::string& key)
{
    proxies.call(peers::lumend, peers::lumendStation, peers::lumendInterface, method, parameters, timeout, key);
}

}  // namespace

void addChargingProfiles(ProxyContainer& proxies, const std::vector<ChargingProfile>& profiles,
                         std::chrono::milliseconds timeout)
{
    callStation(proxies, "AddChargingProfiles", addChargingProfilesParameters(profiles), timeout,
                additionKey(profiles));
}

void removeChargingProfiles(ProxyContainer& proxies, const VariantDict& query, std::chrono::milliseconds timeout)
{
    // Goes through the list form, so a lone safeCurrentRemovalQuery gets the key of the safe
    // current's slot.
    removeChargingProfiles(proxies, std::vector<VariantDict>{query}, timeout);
}

void removeChargingProfiles(ProxyContainer& proxies, const std::vector<VariantDict>& queries,
                            std::chrono::milliseconds timeout)
{
    callStation(proxies, "RemoveChargingProfiles", removeChargingProfilesParameters(queries), timeout,
                removalKey(queries));
}

}  // namespace dbus
