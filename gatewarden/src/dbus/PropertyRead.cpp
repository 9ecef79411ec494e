/*
 * Reads properties of other services without blocking, a single one with Get or a whole interface
 * with GetAll. Both report through `done`, which gets the values, or nullopt once the failure is
 * logged. With no connection `done` runs before the function returns, otherwise later from the
 * reply's callback, so a caller must be ready for either.
 */
#include "gatewarden/src/dbus/PropertyRead.hpp"

#include <exception>
#include <stdexcept>

#include "framework/Logger.hpp"

namespace gatewarden::dbus {

void readPropertyLater(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& service,
                       const std::string& path, const std::string& interface, const std::string& property,
                       const std::string& type, std::function<void(std::optional<Glib::VariantBase>)> done) {
  const auto failed = [path, interface, property](const std::string& why) {
    WALLBOX_LOG(3, "Failed to get Result for OBJ: `%s` IF: `%s` (Not read: property `%s`): %s",
                path.c_str(), interface.c_str(), property.c_str(), why.c_str());
  };
  if (!connection) {
    failed("no connection to the bus");
    done(std::nullopt);
    return;
  }
  const auto parameters = Glib::VariantContainerBase::create_tuple(
      {Glib::Variant<Glib::ustring>::create(interface), Glib::Variant<Glib::ustring>::create(property)});
  // The callback holds its own copies of the connection, the expected type and `done`, since the
  // function's parameters are gone when the reply arrives. No time-out is passed, so the library's
  // default applies.
  connection->call(
      path, "org.freedesktop.DBus.Properties", "Get", parameters,
      [connection, type, done, failed](Glib::RefPtr<Gio::AsyncResult>& result) {
        std::optional<Glib::VariantBase> value;
        try {
          const Glib::VariantContainerBase reply = connection->call_finish(result);
          Glib::Variant<Glib::VariantBase> boxed;
          reply.get_child(boxed, 0);
          // Get wraps its result in a variant, so the check is on the inner type: if "u" is
          // expected and the service sends "s", the mismatch is logged and `value` stays empty.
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
        // Outside the try block, so that an exception thrown by `done` is not logged as a failed
        // read and `done` is not run again.
        done(value);
      },
      service);
}

namespace {

PropertyValues valuesOf(const Glib::VariantContainerBase& reply) {
  // The check comes before the child is taken as a dictionary. An interface without properties
  // passes it and yields an empty map, which callers can tell from the nullopt of a failure.
  if (reply.get_type_string() != "(a{sv})") {
    throw std::runtime_error("GetAll answered " + reply.get_type_string());
  }
  Glib::Variant<PropertyValues> values;
  reply.get_child(values, 0);
  return values.get();
}

Glib::VariantContainerBase getAllOf(const std::string& interface) {
  return Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(interface));
}

}  // namespace

void readAllLater(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& service,
                  const std::string& path, const std::string& interface, ValuesRead done, int timeout_ms,
                  int failurePriority) {
  // Unlike its namesake in readPropertyLater, this one also runs `done`, so a path that calls it
  // must not call `done` itself.
  const auto failed = [service, path, interface, failurePriority, done](const std::string& why) {
    WALLBOX_LOG(failurePriority, "Failed to read %s OBJ: `%s` IF: `%s`: %s", service.c_str(), path.c_str(),
                interface.c_str(), why.c_str());
    done(std::nullopt, why);
  };
  if (!connection) {
    failed("no connection to the bus");
    return;
  }
  connection->call(
      path, "org.freedesktop.DBus.Properties", "GetAll", getAllOf(interface),
      [connection, done, failed](Glib::RefPtr<Gio::AsyncResult>& result) {
        std::optional<PropertyValues> values;
        std::string why;
        try {
          values = valuesOf(connection->call_finish(result));
        } catch (const Glib::Error& e) {
          why = e.what();
        } catch (const std::exception& e) {
          why = e.what();
        }
        // Decided after the try block, so each reply leads to one run of `done`, either here or
        // through `failed`.
        if (values) {
          done(values, {});
        } else {
          failed(why);
        }
      },
      service, timeout_ms);
}

}  // namespace gatewarden::dbus
