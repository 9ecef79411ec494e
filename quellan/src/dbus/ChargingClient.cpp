#include "dbus/ChargingClient.hpp"

#include "dbus/Peers.hpp"
#include "dbus/ProxyContainer.hpp"

namespace dbus {

void addChargingProfiles(ProxyContainer& proxies, const std::vector<ChargingProfile>& profiles,
                         std::chrono::milliseconds timeout)
{
    proxies.getProxy(peers::lumend, peers::lumendStation, peers::lumendInterface)
        ->call_sync("AddChargingProfiles", addChargingProfilesParameters(profiles), static_cast<int>(timeout.count()));
}

void removeChargingProfiles(ProxyContainer& proxies, const VariantDict& query, std::chrono::milliseconds timeout)
{
    removeChargingProfiles(proxies, std::vector<VariantDict>{query}, timeout);
}

void removeChargingProfiles(ProxyContainer& proxies, const std::vector<VariantDict>& queries,
                            std::chrono::milliseconds timeout)
{
    proxies.getProxy(peers::lumend, peers::lumendStation, peers::lumendInterface)
        ->call_sync("RemoveChargingProfiles", removeChargingProfilesParameters(queries),
                    static_cast<int>(timeout.count()));
}

}  // namespace dbus
