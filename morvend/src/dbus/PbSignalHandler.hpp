#pragma once

#include "dbus/MorvendSignalHandler.hpp"

namespace morvend::dbus {

// tessard's UpdateChargerLockedByError (au) of
// com.kovanta.tessard.EvseStateObserver as connector events: LockedByError =
// the list is not empty, to every connector of the topology in order. A
// connector without a machine logs "No FSM found ..." (priority 3); the
// other connectors still get their events. (The connectors' properties and
// their PropertiesChanged are PeerInputs'.)
class PbSignalHandler : public MorvendSignalHandler {
public:
    using MorvendSignalHandler::MorvendSignalHandler;

    void onUpdateChargerLockedByError(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                      const std::vector<std::uint32_t>& errors) override;
};

}  // namespace morvend::dbus
