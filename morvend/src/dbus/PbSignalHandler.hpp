#pragma once

#include "dbus/MorvendSignalHandler.hpp"

namespace morvend::dbus {

// tessard's signals as connector events:
// - PropertiesChanged of com.kovanta.PowerBoardManager2.Connector on a
//   connector object: AvailabilityState (u), ChargerState (u), CurrentLimit
//   (i) and PilotState (i) of one signal form one event for that connector
//   (a PilotState below 0, tessard's "no reading of the board", makes it
//   unknown: Event::setPilotState); other keys are ignored ("No relevant changes in properties received from
//   IF: %s" when none is left).
// - UpdateChargerLockedByError (au) of com.kovanta.tessard.EvseStateObserver:
//   LockedByError = the list is not empty, to every connector of the
//   topology in order.
// A connector without a machine logs "No FSM found ..." (priority 3); the
// other connectors still get their events.
class PbSignalHandler : public MorvendSignalHandler {
public:
    using MorvendSignalHandler::MorvendSignalHandler;

    void onPropertiesChanged(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                             const Dictionary& properties) override;
    void onUpdateChargerLockedByError(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                      const std::vector<std::uint32_t>& errors) override;
};

}  // namespace morvend::dbus
