#include "gatewarden/src/dbus/PropertyRead.hpp"

#include <exception>

#include "framework/Logger.hpp"

namespace gatewarden::dbus {

void readPropertyLater(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& service,
                       const std::string& path, const std::string& interface, const std::string& property,
                       const std::string& type, std::function<void(std::optional<Glib::VariantBase>)> done) {
  const auto failed = [path, interface, property](const std::string& why) {
    WALLBOX_LOG(3, "Failed to get Result for OBJ: `%s` IF: `%s` (Using default for property `%s`): %s",
                path.c_str(), interface.c_str(), property.c_str(), why.c_str());
  };
  if (!connection) {
    failed("no connection to the bus");
    done(std::nullopt);
    return;
  }
  const auto parameters = Glib::VariantContainerBase::create_tuple(
      {Glib::Variant<Glib::ustring>::create(interface), Glib::Variant<Glib::ustring>::create(property)});
  connection->call(
      path, "org.freedesktop.DBus.Properties", "Get", parameters,
      [connection, type, done, failed](Glib::RefPtr<Gio::AsyncResult>& result) {
        std::optional<Glib::VariantBase> value;
        try {
          const Glib::VariantContainerBase reply = connection->call_finish(result);
          Glib::Variant<Glib::VariantBase> boxed;
          reply.get_child(boxed, 0);
          if (boxed.get().get_type_string() == type) {
            value = boxed.get();
          } else {
            failed("value of type " + boxed.get().get_type_string());
          }
        } catch (const Glib::Error& e) {
          failed(e.what());
        } catch (const std::exception& e) {
          failed(e.what());
        }
        done(value);
      },
      service);
}

}  // namespace gatewarden::dbus
