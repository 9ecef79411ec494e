/*
 * Turns property maps into D-Bus signals. Both public methods pack their map into a dictionary and
 * build the signal's arguments twice, with the real values for the bus and with redacted strings
 * for the log. The private emit takes both forms, logs the one and sends the other; an exception
 * from sending ends there and does not reach the caller.
 */
#include "gatewarden/src/dbus/GatewardenProxy.hpp"

#include "framework/ExceptionText.hpp"
#include "gatewarden/src/dbus/MethodCalls.hpp"
#include "gatewarden/src/dbus/Names.hpp"
#include "framework/Logger.hpp"

namespace gatewarden::dbus {
namespace {

using Dictionary = authorization::PropertyMap;

// `changed` is the untyped variant base so that the same code wraps the real dictionary and the
// redacted copy, which redactStrings returns as that base. The third value, the list of
// invalidated property names, stays empty because the new values themselves are sent.
Glib::VariantContainerBase propertiesChanged(const std::string& interfaceName, const Glib::VariantBase& changed) {
  return Glib::VariantContainerBase::create_tuple({Glib::Variant<Glib::ustring>::create(interfaceName), changed,
                                                   Glib::Variant<std::vector<Glib::ustring>>::create({})});
}

}  // namespace

GatewardenProxy::GatewardenProxy() : Proxy(kBusName, proxySettings()) {}

void GatewardenProxy::emitPropertiesChanged(const std::string& objectPath, const std::string& interfaceName,
                                            const authorization::PropertyMap& changed) {
  if (objectPath.empty()) {
    return;
  }
  const auto dictionary = Glib::Variant<Dictionary>::create(changed);
  emit(objectPath, kPropertiesInterface, "PropertiesChanged", propertiesChanged(interfaceName, dictionary),
       propertiesChanged(interfaceName, redactStrings(dictionary)));
}

void GatewardenProxy::emitConfigurationChanged(const std::string& objectPath, const std::string& interfaceName,
                                               const authorization::PropertyMap& configuration) {
  const auto dictionary = Glib::Variant<Dictionary>::create(configuration);
  emit(objectPath, interfaceName, "ConfigurationChanged", Glib::VariantContainerBase::create_tuple(dictionary),
       Glib::VariantContainerBase::create_tuple(redactStrings(dictionary)));
}

void GatewardenProxy::emit(const std::string& objectPath, const std::string& interfaceName, const std::string& member,
                           const Glib::VariantContainerBase& parameters, const Glib::VariantContainerBase& shown) {
  // Print `shown` here, not `parameters`, which still holds the full strings. The line comes
  // before the connection check, so a signal that is then dropped has been logged as "Emitting"
  // too.
  WALLBOX_LOG(7, "Emitting %s for OBJ: %s IF: %s PARAMS: %s", member.c_str(), objectPath.c_str(),
                   interfaceName.c_str(), shown.print(true).c_str());
  if (!connection()) {
    WALLBOX_LOG(3, "Failed to emit %s for OBJ: %s IF: %s: no bus connection", member.c_str(),
                     objectPath.c_str(), interfaceName.c_str());
    return;
  }
  try {
    // The empty fourth argument is the destination: with none, the signal is broadcast instead of
    // going to one peer.
    connection()->emit_signal(objectPath, interfaceName, member, {}, parameters);
  } catch (...) {
    WALLBOX_LOG(3, "Failed to emit %s for OBJ: %s IF: %s: %s", member.c_str(), objectPath.c_str(),
                     interfaceName.c_str(), framework::currentExceptionText().c_str());
  }
}

}  // namespace gatewarden::dbus
