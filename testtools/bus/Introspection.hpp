#pragma once

#include <giomm/dbusconnection.h>
#include <map>
#include <set>
#include <string>

namespace testtools {

// What one interface of an object offers its clients, in a form that two
// services can be compared by: the members with their types, and per
// property whether its changes are announced.
struct InterfaceShape {
    // "method ChangeAvailability(in u, out u)", "signal NewIssues(u, as)",
    // "property ChargerState u read": argument names left out, since clients
    // never see them.
    std::set<std::string> members;
    // Property name -> the effective org.freedesktop.DBus.Property.EmitsChangedSignal
    // ("true", "invalidates", "const" or "false"): the property's own
    // annotation, else its interface's, else the standard's default "true".
    std::map<std::string, std::string> emitsChangedSignal;

    bool operator==(const InterfaceShape& other) const
    {
        return members == other.members && emitsChangedSignal == other.emitsChangedSignal;
    }
};

// Object path -> interface name -> shape, without the standard interfaces
// (org.freedesktop.DBus.*). Objects without an interface of their own (the
// parents on the way) are left out.
using ServiceShape = std::map<std::string, std::map<std::string, InterfaceShape>>;

// The shape of one interface description.
InterfaceShape shapeOf(const Glib::RefPtr<Gio::DBus::InterfaceInfo>& interface);

// Walks the objects of `busName` from `root` down, following the child
// nodes that each Introspect answer lists, as a client discovering the
// service does. Throws std::runtime_error when an Introspect call fails or
// its answer does not parse.
ServiceShape introspectService(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& busName,
                               const std::string& root = "/");

// The differences of `candidate` (e.g. a stand-in) from `reference` (the
// real service), one line each; empty when there is none. A difference is
// an object, interface or member that only one of them serves, or a
// property whose changes one announces and the other not. With `allObjects`
// false, objects that only the reference serves do not count (a stand-in
// may serve part of the tree), but each object the candidate serves must
// match in full.
std::string differences(const ServiceShape& reference, const ServiceShape& candidate, bool allObjects = true);

}  // namespace testtools
