/*
 * Answers property reads for the authorisation state of one power board. The object path of the
 * read supplies the board number, the board's entry is looked up in the context's states, and the
 * property name selects the value. version_ decides whether AuthorizedTag goes out as the whole
 * record or as the bare tag.
 */
#include "gatewarden/src/dbus/AuthorizationStateInterface.hpp"

#include "framework/dbus/DBusErrors.hpp"
#include "gatewarden/src/authorization/AuthorizationLogic.hpp"
#include "gatewarden/src/dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "gatewarden/src/topology/ConnectorId.hpp"

namespace gatewarden::dbus {
namespace {

// The types declared here have to match the variants that onGetProperty returns for the same
// version.
Glib::ustring bodyOf(int version) {
  return Glib::ustring("<property name='ChargingAuthStatus' type='u' access='read'/>\n") +
         "<property name='AuthorizedTag' type='" + (version == 1 ? "s" : "(sua{sv})") + "' access='read'/>\n" +
         "<property name='AuthorizedSession' type='s' access='read'/>\n";
}

}  // namespace

AuthorizationStateInterface::AuthorizationStateInterface(authorization::AuthorizationLogic* context, int version)
    : dbus::Interface(context, version == 1 ? kStateInterface1 : kStateInterface2, bodyOf(version)), version_(version) {}

Glib::VariantBase AuthorizationStateInterface::onGetProperty(const Glib::ustring& sender,
                                                             const Glib::ustring& objectPath,
                                                             const Glib::ustring& propertyName) {
  WALLBOX_LOG(6, "GetProperty on %s FROM %s OBJ: %s NAME: %s", getName().c_str(), sender.c_str(),
                   objectPath.c_str(), propertyName.c_str());
  // Only the board number of the path is used. The lookup comes before the name is examined, so it
  // also runs for an unknown property.
  auto board = context()->states().at(ConnectorId(ConnectorId::fromObjectPath(objectPath).powerBoard));
  if (propertyName == "ChargingAuthStatus") {
    return Glib::Variant<guint32>::create(board.getChargingAuthStatus());
  }
  if (propertyName == "AuthorizedTag") {
    const Glib::VariantBase info = board.getAuthorizedTagInfo();
    if (version_ == 2) {
      return info;
    }
    // The tag as the (sua{sv}) record holds it: made valid UTF-8.
    return Glib::VariantBase(g_variant_get_child_value(const_cast<GVariant*>(info.gobj()), 0), false);
  }
  if (propertyName == "AuthorizedSession") {
    return authorization::authorizedSessionValue(board.getAuthorizedSession());
  }
  throw framework::dbus::makeUnknownPropertyError(propertyName);
}

}  // namespace gatewarden::dbus
