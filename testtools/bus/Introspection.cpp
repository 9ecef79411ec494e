/*
 * Reduces the D-Bus objects of a service to sets of strings and reports as text where two such
 * reductions differ. introspectService starts walk at the root; walk asks one object at a time
 * over the bus, passes its interfaces to shapeOf and calls itself for the child nodes. differences
 * needs no bus: it compares two finished shapes, from objects down to interfaces and then, in
 * compareInterfaces, to members and annotations.
 */
#include "Introspection.hpp"

#include "DBusCall.hpp"

#include <giomm/dbusintrospection.h>
#include <glibmm/error.h>
#include <stdexcept>
#include <vector>

namespace testtools {

namespace {

const char* const emitsChangedSignalAnnotation = "org.freedesktop.DBus.Property.EmitsChangedSignal";

// "(in s, out u)" for a method, "(s, as)" for a signal.
std::string arguments(GDBusArgInfo** in, GDBusArgInfo** out, bool method)
{
    std::string text;
    // GLib ends these arrays with a null entry and may leave an empty one null, hence both tests.
    // Both calls append to the same text, so the separator carries over from in to out: in "u" and
    // out "as" give "(in u, out as)", no arguments give "()".
    const auto add = [&text](GDBusArgInfo** args, const char* direction) {
        for (std::size_t i = 0; args && args[i]; ++i)
            text += std::string(text.empty() ? "" : ", ") + direction + args[i]->signature;
    };
    add(in, method ? "in " : "");
    add(out, "out ");
    return "(" + text + ")";
}

const char* accessOf(GDBusPropertyInfoFlags flags)
{
    const bool readable = (flags & G_DBUS_PROPERTY_INFO_FLAGS_READABLE) != 0;
    const bool writable = (flags & G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE) != 0;
    return readable && writable ? "readwrite" : writable ? "write" : "read";
}

std::string childPath(const std::string& parent, const std::string& child)
{
    // The root already ends in a slash: "/" and "org" give "/org", while "/org" and "a" give
    // "/org/a". A doubled slash would not be a valid object path.
    return parent == "/" ? "/" + child : parent + "/" + child;
}

void walk(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& busName, const std::string& path,
          ServiceShape& shape)
{
    const CallResult answer =
        callMethod(connection, busName, path, "org.freedesktop.DBus.Introspectable", "Introspect");
    // One object that fails to answer ends the whole walk, and what was collected so far is lost
    // with the exception.
    if (!answer.ok)
        throw std::runtime_error("Introspect of " + path + " at " + busName + " failed: " + answer.errorName + " " +
                                 answer.errorMessage);
    Glib::Variant<Glib::ustring> xml;
    answer.reply.get_child(xml, 0);
    Glib::RefPtr<Gio::DBus::NodeInfo> node;
    try {
        node = Gio::DBus::NodeInfo::create_for_xml(xml.get());
    } catch (const Glib::Error& e) {
        throw std::runtime_error("Introspect of " + path + " at " + busName + " does not parse: " + e.what());
    }
    GDBusNodeInfo* info = node->gobj();
    for (std::size_t i = 0; info->interfaces && info->interfaces[i]; ++i) {
        const std::string name = info->interfaces[i]->name;
        // Tests the prefix only at position 0. shape[path] creates the object's entry, so an
        // object with nothing but standard interfaces gets none. The node owns the interface
        // description; passing true makes the wrapper take a reference of its own.
        if (name.rfind("org.freedesktop.DBus.", 0) != 0)
            shape[path][name] = shapeOf(Glib::wrap(info->interfaces[i], true));
    }
    // Only the child's name is used here: each child is asked for its own description, so
    // interfaces nested inside this answer are not read.
    for (std::size_t i = 0; info->nodes && info->nodes[i]; ++i) {
        if (info->nodes[i]->path)
            walk(connection, busName, childPath(path, info->nodes[i]->path), shape);
    }
}

template <typename T>
std::set<T> onlyIn(const std::set<T>& some, const std::set<T>& others)
{
    // Works in one direction only, so callers run it twice with the arguments swapped.
    std::set<T> result;
    for (const T& element : some) {
        if (others.count(element) == 0)
            result.insert(element);
    }
    return result;
}

template <typename Map>
std::set<std::string> keysOf(const Map& map)
{
    std::set<std::string> keys;
    for (const auto& entry : map)
        keys.insert(entry.first);
    return keys;
}

void compareInterfaces(const std::string& where, const InterfaceShape& reference, const InterfaceShape& candidate,
                       std::string& out)
{
    // A member string includes its types, so a changed signature shows up as two lines: "property
    // Level u read" on one side and "property Level s read" on the other.
    for (const std::string& member : onlyIn(reference.members, candidate.members))
        out += where + ": only the reference has " + member + "\n";
    for (const std::string& member : onlyIn(candidate.members, reference.members))
        out += where + ": only the candidate has " + member + "\n";
    for (const auto& [property, emits] : reference.emitsChangedSignal) {
        auto other = candidate.emitsChangedSignal.find(property);
        // A property missing from the candidate is passed over, since its member string was
        // already reported above.
        if (other != candidate.emitsChangedSignal.end() && other->second != emits)
            out += where + ": property " + property + " EmitsChangedSignal " + emits + " in the reference, " +
                   other->second + " in the candidate\n";
    }
}

}  // namespace

InterfaceShape shapeOf(const Glib::RefPtr<Gio::DBus::InterfaceInfo>& interface)
{
    GDBusInterfaceInfo* info = interface->gobj();
    InterfaceShape shape;
    // The set sorts the members, so the order of declaration makes no difference to a comparison.
    for (std::size_t i = 0; info->methods && info->methods[i]; ++i)
        shape.members.insert(std::string("method ") + info->methods[i]->name +
                             arguments(info->methods[i]->in_args, info->methods[i]->out_args, true));
    for (std::size_t i = 0; info->signals && info->signals[i]; ++i)
        shape.members.insert(std::string("signal ") + info->signals[i]->name + arguments(info->signals[i]->args, nullptr, false));
    const char* interfaceDefault = g_dbus_annotation_info_lookup(info->annotations, emitsChangedSignalAnnotation);
    for (std::size_t i = 0; info->properties && info->properties[i]; ++i) {
        GDBusPropertyInfo* property = info->properties[i];
        shape.members.insert(std::string("property ") + property->name + " " + property->signature + " " +
                             accessOf(property->flags));
        const char* own = g_dbus_annotation_info_lookup(property->annotations, emitsChangedSignalAnnotation);
        // An interface annotated "false" with a property annotated "const" yields "const" for that
        // property and "false" for those without an annotation.
        shape.emitsChangedSignal[property->name] = own ? own : interfaceDefault ? interfaceDefault : "true";
    }
    return shape;
}

ServiceShape introspectService(const Glib::RefPtr<Gio::DBus::Connection>& connection, const std::string& busName,
                               const std::string& root)
{
    ServiceShape shape;
    walk(connection, busName, root, shape);
    return shape;
}

std::string differences(const ServiceShape& reference, const ServiceShape& candidate, bool allObjects)
{
    std::string out;
    for (const auto& [path, interfaces] : candidate) {
        auto other = reference.find(path);
        if (other == reference.end()) {
            out += path + ": only the candidate serves this object\n";
            // An unknown object yields this one line instead of one more for each of its
            // interfaces.
            continue;
        }
        const auto referenceNames = keysOf(other->second);
        const auto candidateNames = keysOf(interfaces);
        for (const std::string& name : onlyIn(referenceNames, candidateNames))
            out += path + ": only the reference serves " + name + "\n";
        for (const std::string& name : onlyIn(candidateNames, referenceNames))
            out += path + ": only the candidate serves " + name + "\n";
        for (const auto& [name, shape] : interfaces) {
            auto same = other->second.find(name);
            // Interfaces found on one side only were reported above; members are compared just for
            // the shared ones.
            if (same != other->second.end())
                compareInterfaces(path + " " + name, same->second, shape, out);
        }
    }
    if (allObjects) {
        // The loop above follows the candidate's paths, so objects that only the reference has
        // come to light here.
        for (const auto& [path, interfaces] : reference) {
            if (candidate.count(path) == 0)
                out += path + ": only the reference serves this object\n";
        }
    }
    return out;
}

}  // namespace testtools
