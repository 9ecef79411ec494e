#pragma once

#include "gatewarden/src/dbus/Interface.hpp"

namespace gatewarden::dbus {

// com.kovanta.Config1 on /com/kovanta/Gatewarden1 and /com/kovanta/Gatewarden2:
// the settings of section Gatewarden1.
//  GetConfiguration(as keys) -> a{sv}: the values of the keys; the local
//    list's entry count and storage size and the cache's storage size are
//    the live values.
//  SetConfiguration(a{sv}): all or nothing. An unknown key, a value of the
//    wrong type or out of range is answered with InvalidArgs "Invalid
//    argument: <text>" and changes nothing. When FreeCharging changes,
//    ConfigurationChanged {"FreeCharging": b} goes out on both objects and
//    every board follows the new setting; so does a new FreeChargingID while
//    free charging is on. Other writes leave the boards alone.
// Main-loop thread.
class Config1 : public Interface {
public:
  explicit Config1(authorization::AuthorizationLogic* context);

  Glib::VariantContainerBase onMethodCall(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                          const Glib::ustring& methodName,
                                          const Glib::VariantContainerBase& parameters) override;

private:
  Glib::VariantContainerBase getConfiguration(const Glib::VariantContainerBase& parameters);
  Glib::VariantContainerBase setConfiguration(const Glib::VariantContainerBase& parameters);
};

}  // namespace gatewarden::dbus
