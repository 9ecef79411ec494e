#pragma once

#include "FakeService.hpp"

#include <cstdint>
#include <mutex>
#include <string>

// What morvend uses of gatewarden, on a private bus: GetConfiguration of
// com.kovanta.Config1 on /com/kovanta/Gatewarden1 (FreeCharging) with
// ConfigurationChanged, and ChargingAuthStatus of
// com.kovanta.Authorization1.State per board with PropertiesChanged.
class FakeGatewarden {
public:
    static constexpr const char* rootPath = "/com/kovanta/Gatewarden1";
    static constexpr const char* stateInterface = "com.kovanta.Authorization1.State";

    static std::string boardPath(std::uint32_t board);

    // FreeCharging `freeCharging`, every board not authorised (0).
    FakeGatewarden(const std::string& address, std::uint32_t boards = 1, bool freeCharging = false);

    // Changes FreeCharging and announces ConfigurationChanged {FreeCharging}.
    void changeFreeCharging(bool freeCharging);
    // Announces ConfigurationChanged with `configuration` as it stands.
    void emitConfigurationChanged(const std::map<Glib::ustring, Glib::VariantBase>& configuration);
    // Announces PropertiesChanged of Authorization1.State on the board with
    // `changed` as it stands (any D-Bus types).
    void emitStateChanged(std::uint32_t board, const std::map<Glib::ustring, Glib::VariantBase>& changed);

    void ownName() { service_.ownName(); }
    testtools::FakeService& service() { return service_; }

private:
    mutable std::mutex mutex_;  // guards freeCharging_
    bool freeCharging_;
    // Last: it goes first, ending its thread before the handlers' data goes.
    testtools::FakeService service_;
};
