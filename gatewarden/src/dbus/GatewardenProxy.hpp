#pragma once

#include <string>

#include "framework/dbus/Proxy.hpp"
#include "gatewarden/src/authorization/Collaborators.hpp"

namespace gatewarden::dbus {

// gatewarden's own signals, broadcast from the shared system-bus connection
// (the one that owns com.kovanta.gatewarden). Each emission is logged at
// priority 7 as "Emitting <member> for OBJ: %s IF: %s PARAMS: %s" with the
// string values of the dictionary redacted (an AuthorizedTag is a card
// number); one that the connection refuses is logged and dropped. Any
// thread.
class GatewardenProxy : public framework::dbus::Proxy, public authorization::PropertiesChangedEmitter {
public:
  GatewardenProxy();

  // org.freedesktop.DBus.Properties.PropertiesChanged (interfaceName,
  // changed, []) from `objectPath`; an empty path emits nothing.
  void emitPropertiesChanged(const std::string& objectPath, const std::string& interfaceName,
                             const authorization::PropertyMap& changed) override;

  // <interfaceName>.ConfigurationChanged (configuration) from `objectPath`.
  void emitConfigurationChanged(const std::string& objectPath, const std::string& interfaceName,
                                const authorization::PropertyMap& configuration);

private:
  void emit(const std::string& objectPath, const std::string& interfaceName, const std::string& member,
            const Glib::VariantContainerBase& parameters, const Glib::VariantContainerBase& shown);
};

}  // namespace gatewarden::dbus
