#pragma once

#include <memory>

#include "framework/dbus/ReceivedSignals.hpp"
#include "framework/dbus/SignalHandler.hpp"

namespace gatewarden::authorization {
class AuthorizationLogic;
}

namespace gatewarden::dbus {

// The handlers of the PropertiesChanged signals that gatewarden follows.
// Each looks only at its own interface and at the one property it needs; a
// value of another D-Bus type is logged and changes nothing. They run on the
// main-loop thread; `logic` outlives them.

// Base of the three: the logic they act on.
class LogicSignalHandler : public framework::dbus::SignalHandler {
protected:
  explicit LogicSignalHandler(authorization::AuthorizationLogic& logic) : logic_(logic) {}
  authorization::AuthorizationLogic& logic_;
};

// morvend's com.kovanta.State2.Charging: ChargingSessionStatus 0 (u) on a
// connector ends the session of its board (onChargingSessionEnded); 1
// begins the session of its board's authorisation (onChargingSessionStarted).
class MorvendSignalHandler : public LogicSignalHandler {
public:
  explicit MorvendSignalHandler(authorization::AuthorizationLogic& logic) : LogicSignalHandler(logic) {}
  void onPropertiesChanged(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                           const Dictionary& properties) override;
};

// tessard's com.kovanta.PowerBoardManager2.Connector: PilotState 1 or 2 (i)
// on a connector stops the connection time-out of its board.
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
