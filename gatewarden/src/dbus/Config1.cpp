/*
 * Reads and writes the settings over D-Bus, with the same behaviour on both base paths.
 * onMethodCall checks method and path, then runs the getter or setter inside a wrapper that turns
 * refusals into InvalidArgs. A write compares the free-charging settings before and after it to
 * decide whether to send signals and whether the boards have to follow.
 */
#include "gatewarden/src/dbus/Config1.hpp"

#include <vector>

#include "framework/dbus/Config1.hpp"
#include "framework/dbus/DBusErrors.hpp"
#include "gatewarden/src/authlist/LocalAuth.hpp"
#include "gatewarden/src/authlist/RemoteAuth.hpp"
#include "gatewarden/src/authorization/AuthorizationLogic.hpp"
#include "gatewarden/src/configuration/GatewardenConfig.hpp"
#include "gatewarden/src/dbus/GatewardenProxy.hpp"
#include "gatewarden/src/dbus/MethodCalls.hpp"
#include "gatewarden/src/dbus/Names.hpp"
#include "framework/Logger.hpp"

namespace gatewarden::dbus {
namespace {

using ValueMap = framework::dbus::config1::Values;

// Caps the value instead of letting the cast wrap: where size_t has 64 bits, 4294967296 becomes
// 4294967295 and not 0.
std::uint32_t asCount(std::size_t value) {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

}  // namespace

Config1::Config1(authorization::AuthorizationLogic* context)
    : dbus::Interface(context, kConfigInterface, framework::dbus::config1::introspection(true)) {}

Glib::VariantContainerBase Config1::onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                                 const Glib::ustring& methodName,
                                                 const Glib::VariantContainerBase& parameters) {
  // FreeChargingID may be a card number: string values are redacted.
  logMethodCall(getName(), sender, objectPath, methodName, parameters, methodName == "SetConfiguration");
  // Both checks stand outside the wrapper below, so an unknown method or object keeps its own
  // D-Bus error.
  if (methodName != "GetConfiguration" && methodName != "SetConfiguration") {
    throw framework::dbus::makeUnknownMethodError(methodName);
  }
  if (objectPath != kBasePath1 && objectPath != kBasePath2) {
    throw framework::dbus::makeUnknownObjectError(objectPath);
  }
  return framework::dbus::config1::refusalsAsInvalidArgs([&] {
    return methodName == "GetConfiguration" ? getConfiguration(parameters) : setConfiguration(parameters);
  });
}

Glib::VariantContainerBase Config1::getConfiguration(const Glib::VariantContainerBase& parameters) {
  const auto keys = argument<std::vector<Glib::ustring>>(parameters, 0, "keys");
  // The live values are gathered on each call, whichever keys were asked for, because the
  // configuration does not hold them itself.
  configuration::LiveValues live;
  live.localAuthListEntries = asCount(context()->localAuth().getSize());
  live.localAuthListStorage = asCount(context()->localAuth().getStorageSize());
  live.authCacheStorage = asCount(context()->remoteAuth().getStorageSize());
  return framework::dbus::config1::tuple(context()->configuration().getConfiguration(keys, live));
}

Glib::VariantContainerBase Config1::setConfiguration(const Glib::VariantContainerBase& parameters) {
  const auto values = argument<ValueMap>(parameters, 0, "configuration");
  configuration::GatewardenConfig& configuration = context()->configuration();
  // Both old values have to be taken before the write, since the comparisons below need them. If
  // setConfiguration throws, neither signal nor board change follows.
  const bool freeChargingBefore = configuration.getFreeCharging();
  const std::string freeChargingIdBefore = configuration.getFreeChargingID();
  configuration.setConfiguration(values);
  const bool freeCharging = configuration.getFreeCharging();
  const bool freeChargingChanged = freeCharging != freeChargingBefore;
  if (freeChargingChanged) {
    WALLBOX_LOG(6, "FreeCharging switched %s", freeCharging ? "on" : "off");
    GatewardenProxy emitter;
    // The signal carries FreeCharging alone; a write that changes only FreeChargingID sends none.
    const ValueMap changed{{"FreeCharging", Glib::Variant<bool>::create(freeCharging)}};
    emitter.emitConfigurationChanged(kBasePath1, kConfigInterface, changed);
    emitter.emitConfigurationChanged(kBasePath2, kConfigInterface, changed);
  }
  // Only a change of the free-charging state touches the boards: any other
  // write would otherwise withdraw every authorisation while it is off.
  if (freeChargingChanged || (freeCharging && configuration.getFreeChargingID() != freeChargingIdBefore)) {
    // On to off, off to on, and a new ID while on all lead here; a new ID while off does not.
    context()->onFreeChargingChanged();
  }
  return {};
}

}  // namespace gatewarden::dbus
