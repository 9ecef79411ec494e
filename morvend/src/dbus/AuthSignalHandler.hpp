#pragma once

#include "dbus/MorvendSignalHandler.hpp"
#include "fsm/Event.hpp"

namespace morvend::dbus {

// gatewarden's signals as connector events:
// - ConfigurationChanged of com.kovanta.Config1: "FreeCharging" (b) to every
//   connector of the topology ("No relevant changes in configuration
//   received from OBJ:%s IF: %s" without it).
// - PropertiesChanged of com.kovanta.Authorization1.State on a board object
//   (/com/kovanta/Gatewarden1/PowerBoards/<n>): "ChargingAuthStatus" (u) to
//   every connector of board n ("No relevant changes in properties received
//   from IF: %s" without it).
// A connector without a machine logs "No FSM found for %s: %s" (priority
// 3); the other connectors still get their events.
class AuthSignalHandler : public MorvendSignalHandler {
public:
    using MorvendSignalHandler::MorvendSignalHandler;

    void onConfigurationChanged(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                const Dictionary& configuration) override;
    void onPropertiesChanged(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                             const Dictionary& properties) override;

private:
    void post(const fsm::Event& event, const Glib::ustring& objectPath) const;
};

}  // namespace morvend::dbus
