#pragma once

#include "interfaces/EvseStateObserver.hpp"

#include <giomm/dbusconnection.h>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>

namespace dbus {

// The core's EVSE state notifications as broadcast signals of
// "com.kovanta.tessard.EvseStateObserver" from "/com/kovanta/charging" (an
// object that serves no such interface: the signals are only emitted).
//
//   UpdateChargerState (u charger state, i pilot state)
//   UpdateChargerLockedByError (au active error codes, in the given order)
//   UpdateChargerWarning (au active warning codes, in the given order)
//   UpdatePowerBoardCommunicationStatus (u status)
//
// The signals go out on the process's shared system-bus connection, the one
// on which tessard owns its name, from the thread that calls: notifications
// made one after the other leave in that order. Start-up registers the
// object with the core's observer list and destroys it after the core's
// last notification.
class EvseStateObserverSignals : public Interfaces::Generic::EvseStateObserver {
public:
    // Takes the shared system-bus connection; a Glib::Error doing so is
    // logged (2) and thrown.
    EvseStateObserverSignals();

    // Never throw: a signal that cannot be sent is logged (3) and dropped.
    void updateChargerState(Kovanta_ChargePlatform::ChargerState chargerState,
                            Kovanta_ChargePlatform::PilotState pilotState) override;
    void updateChargerLockedByError(const std::vector<Kovanta_ChargePlatform::PowerBoardError>& errors) override;
    void updateChargerWarning(const std::vector<Kovanta_ChargePlatform::PowerBoardError>& warnings) override;
    void updatePowerBoardCommunicationStatus(Kovanta_ChargePlatform::PowerBoardCommunicationStatus status) override;

private:
    void emit(const Glib::ustring& member, const Glib::VariantContainerBase& parameters) const noexcept;

    const Glib::ustring interfaceName_;
    Glib::RefPtr<Gio::DBus::Connection> connection_;
};

}  // namespace dbus
