#pragma once

#include <functional>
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
// the D-Bus type `type`. A failure is logged at priority 3 as "Failed to get
// Result for OBJ: `<path>` IF: `<interface>` (Using default for property
// `<property>`): <why>".
void readPropertyLater(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& service,
                       const std::string& path, const std::string& interface, const std::string& property,
                       const std::string& type, std::function<void(std::optional<Glib::VariantBase>)> done);

}  // namespace gatewarden::dbus
