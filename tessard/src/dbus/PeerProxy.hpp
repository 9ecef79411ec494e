#pragma once

#include "dbus/CallbackGuard.hpp"

#include <cstdint>
#include <functional>
#include <giomm/dbusproxy.h>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <optional>
#include <string>

// Helpers of tessard's clients of other services (the peer listeners and the
// Bluetooth watcher): proxies on the system bus, signal handlers that only
// hear the current owner of the peer's name and never let an exception out
// into the main loop, and the values of peers' signals. (gatewarden and
// morvend are read with framework::dbus::PeerReader.)
namespace dbus {

// Called with (signal name, parameters) for a signal of the followed peer.
using PeerSignalHandler =
    std::function<void(const Glib::ustring& signalName, const Glib::VariantContainerBase& parameters)>;

// A proxy on the shared system-bus connection, created synchronously
// without interface information, whose signals go to `handler`: on the
// main-loop thread (the default main context, whatever thread creates it),
// only while `guard` is open, and only for signals whose sender is the
// current owner of the name. A peer that is not on the bus is no error: the
// proxy then has no owner. A signal from
// any other connection (a broadcast or one sent to tessard alone) is logged
// at priority 4 and dropped. An exception of the handler is logged at
// priority 3 with `context` and goes no further. The proxy loads no
// properties, so it knows a new owner of the name as soon as the bus reports
// it (a proxy that loads them knows no owner until it has reloaded them, and
// the new owner's first signals would be dropped). Throws Glib::Error when
// there is no bus.
Glib::RefPtr<Gio::DBus::Proxy> followPeerSignals(const Glib::ustring& name, const Glib::ustring& objectPath,
                                                 const Glib::ustring& interfaceName, const CallbackGuard& guard,
                                                 const std::string& context, PeerSignalHandler handler);

// From the parameters (s a{sv} as) of org.freedesktop.DBus.Properties.
// PropertiesChanged: the new value of `property` when the signal is about
// `interfaceName` and lists it among the changed properties; empty otherwise
// (also for parameters of another type). Invalidated names are not read.
Glib::VariantBase changedProperty(const Glib::VariantContainerBase& parameters, const Glib::ustring& interfaceName,
                                  const Glib::ustring& property);

// Whether `value` is set and of the D-Bus type `type` ("u", "b", "(si)", ...).
bool hasType(const Glib::VariantBase& value, const char* type);

// The type of gatewarden's AuthorizedTag, "(sua{sv})" (its second member;
// the tag itself, a card's id, is not kept); none for a value that is not
// set or of another type.
std::optional<std::uint32_t> authorizedTagType(const Glib::VariantBase& tag);

}  // namespace dbus
