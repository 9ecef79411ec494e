#include "gatewarden/src/dbus/OcppProxy.hpp"

#include <utility>

#include "gatewarden/src/authlist/AuthListVariant.hpp"
#include "gatewarden/src/dbus/Names.hpp"
#include "framework/Logger.hpp"
#include "gatewarden/src/util/Utils.hpp"

namespace gatewarden::dbus {

OcppProxy::OcppProxy() : Proxy(kServiceName, proxySettings()) {}

namespace {

// The entry of an AuthorizeTag reply (u status, a{sv} infos); none, logged,
// for a reply of fewer values or of other types. Throws
// std::invalid_argument for infos of the wrong types.
std::optional<authlist::AuthEntry> entryOfReply(const std::string& idTag, const Glib::VariantContainerBase& reply) {
  const std::string shownTag = redactIdTag(idTag);
  if (!reply || reply.get_n_children() < 2) {
    WALLBOX_LOG(3, "No usable AuthorizeTag reply for tag %s: %s", shownTag.c_str(),
                     reply ? reply.get_type_string().c_str() : "no values");
    return std::nullopt;
  }
  Glib::VariantBase status;
  Glib::VariantBase infos;
  reply.get_child(status, 0);
  reply.get_child(infos, 1);
  if (status.get_type_string() != "u" || infos.get_type_string() != "a{sv}") {
    WALLBOX_LOG(3, "No usable AuthorizeTag reply for tag %s: %s", shownTag.c_str(),
                     reply.get_type_string().c_str());
    return std::nullopt;
  }
  return authlist::entryFromInfos(idTag, Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(status).get(),
                                  infos);
}

Glib::VariantContainerBase authorizeTagParameters(const std::string& idTag) {
  return Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(idTag));
}

}  // namespace

void OcppProxy::authorizeTagAsync(const std::string& idTag, AuthorizeTagDone done) {
  if (!connection()) {
    WALLBOX_LOG(3, "Failed to authorize tag %s: '%s'", redactIdTag(idTag).c_str(), "no connection to the bus");
    done(std::nullopt, nullptr);
    return;
  }
  const Glib::RefPtr<Gio::DBus::Connection> bus = connection();
  bus->call(
      kObjectPath, kInterface, "AuthorizeTag", authorizeTagParameters(idTag),
      [bus, idTag, done](Glib::RefPtr<Gio::AsyncResult>& result) {
        std::optional<authlist::AuthEntry> entry;
        std::exception_ptr error;
        try {
          entry = entryOfReply(idTag, bus->call_finish(result));
        } catch (const Glib::Error& e) {
          WALLBOX_LOG(3, "Failed to authorize tag %s: '%s'", redactIdTag(idTag).c_str(), e.what().c_str());
        } catch (...) {
          error = std::current_exception();
        }
        done(std::move(entry), error);
      },
      kServiceName);
}

}  // namespace gatewarden::dbus
