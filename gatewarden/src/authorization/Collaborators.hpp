#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <glibmm/ustring.h>
#include <glibmm/variant.h>

#include "gatewarden/src/authlist/AuthEntry.hpp"

// The seams of the authorisation logic toward the bus. The D-Bus side
// implements them with OcppProxy, the reader of tessard (ConnectorPeer) and
// GatewardenProxy; tests implement them with fakes.

namespace gatewarden::authorization {

// The changed properties of a PropertiesChanged signal (a{sv}).
using PropertyMap = std::map<Glib::ustring, Glib::VariantBase>;

// The OCPP back end's AuthorizeTag.
class BackendAuthorizer {
public:
  virtual ~BackendAuthorizer() = default;
  // The reply as an entry {idTag, status, expiryDate?, parentIdTag?}, or none
  // when no usable reply came (no connection, D-Bus error, time-out, a reply
  // of fewer than two values); or, with no reply, the error (any
  // std::exception) of a reply whose "expiryDate" or "parentIdTag" has the
  // wrong type: the caller of RemoteAuthorization then gets an error reply
  // and no board changes.
  using AuthorizeTagDone = std::function<void(std::optional<authlist::AuthEntry> reply, std::exception_ptr error)>;
  // Asks the back end about `idTag` without waiting: `done` is called once
  // with the outcome, on the main loop (the D-Bus side asks asynchronously)
  // or at once.
  virtual void authorizeTagAsync(const std::string& idTag, AuthorizeTagDone done) = 0;
};

// What has reached the daemon over the bus. A daemon that hung (stopped, or
// its main loop held) finds the calls made meanwhile waiting at its
// connection, and they are handed to their handlers one after the other as
// its bus library reads them: a remote change that started with the first
// would not see the others.
class CallsReceived {
public:
  virtual ~CallsReceived() = default;
  // Calls `then` once every method call that the bus had for the daemon
  // when this was asked has been handed to its handler: later, on the main
  // loop (the D-Bus side asks the bus a question, whose answer comes after
  // those calls), or at once. Called once, also when the question fails.
  virtual void afterCallsReceived(std::function<void()> then) = 0;
};

// tessard's PilotState of one connector: 1 and 2 mean a vehicle is
// connected, 0 none; none when it is not known (the read failed, or tessard
// has no reading of the board yet and reports a value below 0). What is not
// known is neither a vehicle nor its absence.
using PilotReading = std::optional<std::int32_t>;

class PilotStateReader {
public:
  virtual ~PilotStateReader() = default;
  // PilotState of connector `connector` of board `powerBoard`. The D-Bus
  // side gives what it has read of tessard's present owner, without asking:
  // it never waits.
  // Called with the state mutex held: it must not call back into the
  // authorisation state.
  virtual PilotReading getPilotState(std::uint32_t powerBoard, std::uint32_t connector) = 0;
};

// Whether a reading shows a vehicle at the connector (PilotState 1 or 2).
inline bool showsVehicle(const PilotReading& pilot) { return pilot && (*pilot == 1 || *pilot == 2); }

// What morvend publishes of one connector's session (com.kovanta.State2.Charging).
struct SessionReading {
  std::uint32_t sessionStatus = 0;         // ChargingSessionStatus: 1 a session is in progress
  std::uint32_t transactionStatus = 0;     // TransactionStatus: 1 a transaction runs
  std::uint32_t transactionStartTime = 0;  // TransactionStartTime, seconds since the epoch
};

// What gatewarden reads of one connector before it takes up a stored
// authorisation; none where a peer could not be read.
struct ConnectorNow {
  PilotReading pilotState;                    // tessard's PilotState
  std::optional<std::uint32_t> chargerState;  // tessard's ChargerState
  std::optional<SessionReading> session;      // morvend's
  std::string vehicleSession{};               // tessard's VehicleSession; "": not read
};

// Whether tessard reports a vehicle at a charger that is off (PilotState 1
// or 2, ChargerState 0): tessard switches the charger off when the car there
// is not the one of the session it knew. Values not read show nothing.
inline bool waitsAtChargerOff(const ConnectorNow& connector) {
  return showsVehicle(connector.pilotState) && connector.chargerState && *connector.chargerState == 0;
}

// Whether tessard reports a car that draws current at the connector
// (PilotState 2 and ChargerState 2, what morvend takes for energy transfer):
// a transaction has begun, since morvend starts one at the latest then. A
// value not read shows nothing.
inline bool drawsCurrent(const ConnectorNow& connector) {
  return connector.pilotState && *connector.pilotState == 2 && connector.chargerState &&
         *connector.chargerState == 2;
}

// What gatewarden read of the connectors, by (power board, connector),
// before it takes up stored authorisations; a connector that is not in it
// reads as absent peers.
using ConnectorReadings = std::map<std::pair<std::uint32_t, std::uint32_t>, ConnectorNow>;

// Emission of gatewarden's own PropertiesChanged signals.
class PropertiesChangedEmitter {
public:
  virtual ~PropertiesChangedEmitter() = default;
  // Emits org.freedesktop.DBus.Properties.PropertiesChanged (interfaceName,
  // changed, []) from `objectPath`. Called from the main loop and from the
  // timer thread, with the state mutex held: it must not call back into the
  // authorisation state.
  virtual void emitPropertiesChanged(const std::string& objectPath, const std::string& interfaceName,
                                     const PropertyMap& changed) = 0;
};

}  // namespace gatewarden::authorization
