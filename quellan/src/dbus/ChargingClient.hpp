#pragma once

#include "dbus/ChargingProfile.hpp"

#include <chrono>
#include <vector>

namespace dbus {

class ProxyContainer;

// Calls of lumend's com.kovanta.ChargingManagement1 on the station object
// (/com/kovanta/ChargingManagement1/PowerBoards), waited for on the calling
// thread through the proxy container's lane to lumend (ProxyContainer::call),
// each a wish of the profile slot it sets (additionKey, removalKey).
// Failures (Glib::Error: a refusal, a time-out, lumend absent, no bus, a
// later wish of the slot that overtook it) pass to the caller. Any thread
// but the GLib main-loop thread.

// AddChargingProfiles with `profiles`.
void addChargingProfiles(ProxyContainer& proxies, const std::vector<ChargingProfile>& profiles,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

// RemoveChargingProfiles with one query, e.g. safeCurrentRemovalQuery().
void removeChargingProfiles(ProxyContainer& proxies, const VariantDict& query,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
// RemoveChargingProfiles with several queries in one call.
void removeChargingProfiles(ProxyContainer& proxies, const std::vector<VariantDict>& queries,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

}  // namespace dbus
