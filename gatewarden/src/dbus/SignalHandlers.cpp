#include "gatewarden/src/dbus/SignalHandlers.hpp"

#include <optional>

#include "gatewarden/src/authorization/AuthorizationLogic.hpp"
#include "framework/Logger.hpp"
#include "gatewarden/src/topology/ConnectorId.hpp"

namespace gatewarden::dbus {
namespace {

using Dictionary = framework::dbus::SignalHandler::Dictionary;

// The changed value of `name` when it has the D-Bus type of T; none when it
// did not change or has another type (logged).
template <typename T>
std::optional<T> changedValue(const Dictionary& properties, const char* name, const Glib::ustring& objectPath) {
  const auto it = properties.find(name);
  if (it == properties.end()) {
    return std::nullopt;
  }
  const Glib::VariantType expected = Glib::Variant<T>::variant_type();
  if (it->second.get_type_string() != expected.get_string()) {
    WALLBOX_LOG(3, "Ignoring %s of type '%s' instead of '%s' from OBJ: %s", name,
                     it->second.get_type_string().c_str(), expected.get_string().c_str(), objectPath.c_str());
    return std::nullopt;
  }
  return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(it->second).get();
}

// The power board that a connector's object path names (connector 0).
ConnectorId boardOf(const Glib::ustring& objectPath) {
  return ConnectorId(ConnectorId::fromObjectPath(objectPath).powerBoard);
}

}  // namespace

void MorvendSignalHandler::onPropertiesChanged(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                               const Dictionary& properties) {
  if (interfaceName != "com.kovanta.State2.Charging") {
    return;
  }
  // A transaction's start comes first: it belongs to the session that a
  // change to 0 in the same signal would end.
  const auto transaction = changedValue<guint32>(properties, "TransactionStatus", objectPath);
  const auto started = changedValue<guint32>(properties, "TransactionStartTime", objectPath);
  if (transaction && *transaction == 1 && started) {
    logic_.onTransactionStarted(boardOf(objectPath), *started);
  }
  // A session that begins says nothing about the vehicle (a board may
  // report itself ready without one): tessard's PilotState tells that.
  const auto session = changedValue<guint32>(properties, "ChargingSessionStatus", objectPath);
  if (session && *session == 0) {
    logic_.onChargingSessionEnded(boardOf(objectPath));
  }
}

void PbSignalHandler::onPropertiesChanged(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                          const Dictionary& properties) {
  if (interfaceName != "com.kovanta.PowerBoardManager2.Connector") {
    return;
  }
  const auto pilot = changedValue<gint32>(properties, "PilotState", objectPath);
  if (pilot && (*pilot == 1 || *pilot == 2)) {
    logic_.onVehicleConnected(boardOf(objectPath));
  } else if (pilot && *pilot == 0) {
    logic_.onVehicleLeft(boardOf(objectPath));
  }
}

void OcppSignalHandler::onPropertiesChanged(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                            const Dictionary& properties) {
  if (interfaceName != "com.kovanta.Ocpp1") {
    return;
  }
  if (const auto status = changedValue<guint32>(properties, "BackendConnectionStatus", objectPath)) {
    WALLBOX_LOG(6, "Back end %s (BackendConnectionStatus %u)", *status == 0 ? "online" : "offline", *status);
    logic_.onBackendConnectionStatus(*status);
  }
}

std::unique_ptr<framework::dbus::PropertiesChanged> makePropertiesChanged(authorization::AuthorizationLogic& logic) {
  framework::dbus::SignalHandlers handlers;
  handlers.push_back(std::make_unique<MorvendSignalHandler>(logic));
  handlers.push_back(std::make_unique<PbSignalHandler>(logic));
  handlers.push_back(std::make_unique<OcppSignalHandler>(logic));
  return std::make_unique<framework::dbus::PropertiesChanged>(std::move(handlers));
}

}  // namespace gatewarden::dbus
