#pragma once

#include <giomm/dbusintrospection.h>
#include <glibmm/ustring.h>
#include <string>

namespace dbus {

// tessard answers org.freedesktop.DBus.Introspectable.Introspect on its
// objects itself: GDBus's own answer lists an object's interfaces in hash
// order, while peers and tools expect them in attach order.

// The interface description of org.freedesktop.DBus.Introspectable, for
// registering it next to the served interfaces of an object.
Glib::RefPtr<Gio::DBus::InterfaceInfo> introspectableInterfaceInfo();

// The introspection data of `objectPath` from the parsed document (whose
// child nodes carry full object paths): the standard interfaces, the path's
// interfaces in document order, then one child node per next path element
// of the document's paths below it (sorted).
Glib::ustring introspectObject(const Glib::RefPtr<Gio::DBus::NodeInfo>& document, const std::string& objectPath);

}  // namespace dbus
