#pragma once

#include "dbus/MorvendSignalHandler.hpp"
#include "fsm/Event.hpp"

namespace morvend::dbus {

// gatewarden's ConfigurationChanged of com.kovanta.Config1 as connector
// events: "FreeCharging" (b) to every connector of the topology ("No
// relevant changes in configuration received from OBJ:%s IF: %s" without
// it). A connector without a machine logs "No FSM found for %s: %s"
// (priority 3); the other connectors still get their events. (The boards'
// authorisation and its PropertiesChanged are PeerInputs'.)
class AuthSignalHandler : public MorvendSignalHandler {
public:
    using MorvendSignalHandler::MorvendSignalHandler;

    void onConfigurationChanged(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                const Dictionary& configuration) override;

private:
    void post(const fsm::Event& event, const Glib::ustring& objectPath) const;
};

}  // namespace morvend::dbus
