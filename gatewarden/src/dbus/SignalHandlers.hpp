#pragma once

#include <memory>

#include "framework/dbus/ReceivedSignals.hpp"
#include "framework/dbus/SignalHandler.hpp"

namespace gatewarden::authorization {
class AuthorizationLogic;
}

namespace gatewarden::dbus {

// The handlers of the PropertiesChanged signals that gatewarden follows.
// Each looks only at its own interface and at the properties it needs; a
// value of another D-Bus type is logged and changes nothing. They run on the
// main-loop thread; `logic` outlives them.

// Base of the three: the logic they act on.
class LogicSignalHandler : public framework::dbus::SignalHandler {
protected:
  explicit LogicSignalHandler(authorization::AuthorizationLogic& logic) : logic_(logic) {}
  authorization::AuthorizationLogic& logic_;
};

// morvend's com.kovanta.State2.Charging: TransactionStatus 1 with its
// TransactionStartTime (u) on a connector is kept with its board's
// authorisation (onTransactionStarted); ChargingSessionStatus 0 (u) ends the
// session of its board (onChargingSessionEnded). A session that begins is
// no vehicle: tessard's PilotState tells that.
class MorvendSignalHandler : public LogicSignalHandler {
public:
  explicit MorvendSignalHandler(authorization::AuthorizationLogic& logic) : LogicSignalHandler(logic) {}
  void onPropertiesChanged(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                           const Dictionary& properties) override;
};

// tessard's com.kovanta.PowerBoardManager2.Connector: PilotState 1 or 2 (i)
// on a connector stops the connection time-out of its board; 0 is the car
// leaving (onVehicleLeft).
class PbSignalHandler : public LogicSignalHandler {
public:
  explicit PbSignalHandler(authorization::AuthorizationLogic& logic) : LogicSignalHandler(logic) {}
  void onPropertiesChanged(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                           const Dictionary& properties) override;
};

// centrald's com.kovanta.Ocpp1: BackendConnectionStatus (u) becomes the
// back end's online (0) or offline state for the next decisions.
class OcppSignalHandler : public LogicSignalHandler {
public:
  explicit OcppSignalHandler(authorization::AuthorizationLogic& logic) : LogicSignalHandler(logic) {}
  void onPropertiesChanged(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                           const Dictionary& properties) override;
};

// The target of one PropertiesChanged subscription, offering every signal to
// the three handlers in the order morvend, tessard, centrald.
std::unique_ptr<framework::dbus::PropertiesChanged> makePropertiesChanged(authorization::AuthorizationLogic& logic);

}  // namespace gatewarden::dbus
