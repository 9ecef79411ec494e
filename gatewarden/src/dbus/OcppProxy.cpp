#include "gatewarden/src/dbus/OcppProxy.hpp"

#include "gatewarden/src/authlist/AuthListVariant.hpp"
#include "gatewarden/src/dbus/Names.hpp"
#include "gatewarden/src/logger/Logger.hpp"
#include "gatewarden/src/util/Utils.hpp"

namespace gatewarden::dbus {

OcppProxy::OcppProxy() : Proxy(kServiceName, proxySettings()) {}

std::uint32_t OcppProxy::getBackendConnectionStatus() const {
  return getPropertyOrDefault<guint32>("BackendConnectionStatus", kObjectPath, kInterface, 1);
}

std::optional<authlist::AuthEntry> OcppProxy::authorizeTag(const std::string& idTag) {
  const std::string shownTag = redactIdTag(idTag);
  auto proxy = createProxy(kObjectPath, kInterface);
  if (!proxy) {
    return std::nullopt;
  }
  Glib::VariantContainerBase reply;
  try {
    reply = proxy->call_sync("AuthorizeTag",
                             Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(idTag)));
  } catch (const Glib::Error& e) {
    gatewardenLogger(3, "Failed to authorize tag %s: '%s'", shownTag.c_str(), e.what().c_str());
    return std::nullopt;
  }
  if (!reply || reply.get_n_children() < 2) {
    gatewardenLogger(3, "No usable AuthorizeTag reply for tag %s: %s", shownTag.c_str(),
                     reply ? reply.get_type_string().c_str() : "no values");
    return std::nullopt;
  }
  Glib::VariantBase status;
  Glib::VariantBase infos;
  reply.get_child(status, 0);
  reply.get_child(infos, 1);
  if (status.get_type_string() != "u" || infos.get_type_string() != "a{sv}") {
    gatewardenLogger(3, "No usable AuthorizeTag reply for tag %s: %s", shownTag.c_str(),
                     reply.get_type_string().c_str());
    return std::nullopt;
  }
  return authlist::entryFromInfos(idTag, Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(status).get(),
                                  infos);
}

}  // namespace gatewarden::dbus
