#pragma once

// A peer's property asked at the moment it is needed, for the values that
// a peer does not announce with PropertiesChanged (tessard's
// CombinedStaticCurrentLimit, morvend's CombinedIssueCode): a value read
// once would stay what the peer said first for ever.

#include <giomm/dbusconnection.h>
#include <glibmm/error.h>
#include <glibmm/variant.h>

#include <chrono>
#include <string>

namespace dbus {

// One org.freedesktop.DBus.Properties.Get of `property` of (`service`,
// `path`, `interface`) on `connection`, waiting at most `timeout`; the value
// itself (unboxed). Glib::Error when the call fails or answers another
// type than (v). Blocks: never on a GLib main-loop thread.
Glib::VariantBase getPropertyNow(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& service,
                                 const std::string& path, const std::string& interface, const std::string& property,
                                 std::chrono::milliseconds timeout);

// Whether an error of getPropertyNow means that nobody publishes the
// property: the peer is not on the bus, or it does not serve the object,
// interface or property. Other errors (no answer in time, a refusal) are
// failures of a peer that is there.
bool isPropertyAbsent(const Glib::Error& error);

}  // namespace dbus
