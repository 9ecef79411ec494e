#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <giomm/dbusconnection.h>
#include <glibmm/variant.h>

namespace gatewarden::dbus {

// Reads one property of a peer without waiting for it: an asynchronous
// org.freedesktop.DBus.Properties.Get of `property` of `interface` on `path`
// of `service`, on `connection` (may be empty: no bus). Returns at once;
// `done` runs once, on the calling thread's main context (the main loop),
// with the value, or with none when the read fails or the value is not of
// the D-Bus type `type`: the value is then not known, and no default
// stands in for it. A failure is logged at priority 3 as "Failed to get
// Result for OBJ: `<path>` IF: `<interface>` (Not read: property
// `<property>`): <why>".
void readPropertyLater(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& service,
                       const std::string& path, const std::string& interface, const std::string& property,
                       const std::string& type, std::function<void(std::optional<Glib::VariantBase>)> done);

// The same read of a value of the D-Bus type of T: `done` gets it as T, or
// none.
template <typename T>
void readPropertyLater(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& service,
                       const std::string& path, const std::string& interface, const std::string& property,
                       std::function<void(std::optional<T>)> done) {
  readPropertyLater(connection, service, path, interface, property, Glib::Variant<T>::variant_type().get_string(),
                    [done](std::optional<Glib::VariantBase> value) {
                      done(value ? std::optional<T>(Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(*value).get())
                                 : std::nullopt);
                    });
}

// All properties of `interface` on `path` of `service` (GetAll).
using PropertyValues = std::map<Glib::ustring, Glib::VariantBase>;

// GetAll without waiting: `done` runs once on the calling thread's main
// context with the values, or with none and the reason when the read fails
// or `service` has not answered within `timeout_ms` (-1: the bus's
// default), logged at `failurePriority` as "Failed to read <service> OBJ:
// `<path>` IF: `<interface>`: <why>".
using ValuesRead = std::function<void(std::optional<PropertyValues>, const std::string& why)>;
void readAllLater(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& service,
                  const std::string& path, const std::string& interface, ValuesRead done, int timeout_ms = -1,
                  int failurePriority = 3);

// The value of `name` in `values` when it has the D-Bus type of T.
template <typename T>
std::optional<T> valueOf(const PropertyValues& values, const char* name) {
  const auto it = values.find(name);
  if (it == values.end() || it->second.get_type_string() != Glib::Variant<T>::variant_type().get_string()) {
    return std::nullopt;
  }
  return Glib::VariantBase::cast_dynamic<Glib::Variant<T>>(it->second).get();
}

}  // namespace gatewarden::dbus
