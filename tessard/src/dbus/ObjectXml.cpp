/*
 * Builds the XML that answers an Introspect call on one object path. The introspection document
 * lists its objects as a flat array of nodes named by full path, so a single pass over it collects
 * both the interfaces of the requested path and the names of the elements directly below it.
 * Nothing is kept between calls except the parsed description of the Introspectable interface
 * itself.
 */
#include "dbus/ObjectXml.hpp"

#include <set>

namespace dbus {

namespace {

// Written for every path, whether or not the document lists it. The two-space indent matches the
// indent of 2 passed to GLib for the interfaces that follow.
const char* const standardInterfaces =
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\">\n"
    "      <arg type=\"s\" name=\"interface_name\" direction=\"in\"/>\n"
    "      <arg type=\"s\" name=\"property_name\" direction=\"in\"/>\n"
    "      <arg type=\"v\" name=\"value\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"GetAll\">\n"
    "      <arg type=\"s\" name=\"interface_name\" direction=\"in\"/>\n"
    "      <arg type=\"a{sv}\" name=\"properties\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Set\">\n"
    "      <arg type=\"s\" name=\"interface_name\" direction=\"in\"/>\n"
    "      <arg type=\"s\" name=\"property_name\" direction=\"in\"/>\n"
    "      <arg type=\"v\" name=\"value\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <signal name=\"PropertiesChanged\">\n"
    "      <arg type=\"s\" name=\"interface_name\"/>\n"
    "      <arg type=\"a{sv}\" name=\"changed_properties\"/>\n"
    "      <arg type=\"as\" name=\"invalidated_properties\"/>\n"
    "    </signal>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg type=\"s\" name=\"xml_data\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "    <method name=\"Ping\"/>\n"
    "    <method name=\"GetMachineId\">\n"
    "      <arg type=\"s\" name=\"machine_uuid\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n";

// The element of `path` right below `parent`, or empty when `path` is not
// below it.
std::string childElement(const std::string& parent, const std::string& path)
{
    // The trailing slash makes the match stop at an element boundary: "/a/bc" is not below "/a/b".
    // The root already ends in a slash and must not get a second one.
    const std::string prefix = parent == "/" ? "/" : parent + "/";
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return {};
    // For parent "/a" and path "/a/b/c" the prefix is 3 long and the next slash is at 4, so one
    // character, "b", is taken. Without a further slash the count is huge and substr cuts it at
    // the end of the path.
    return path.substr(prefix.size(), path.find('/', prefix.size()) - prefix.size());
}

}  // namespace

Glib::RefPtr<Gio::DBus::InterfaceInfo> introspectableInterfaceInfo()
{
    // Parsed on the first call only; later calls look the interface up in the same node.
    static const Glib::RefPtr<Gio::DBus::NodeInfo> node = Gio::DBus::NodeInfo::create_for_xml(
        "<node><interface name='org.freedesktop.DBus.Introspectable'>"
        "<method name='Introspect'><arg type='s' name='xml_data' direction='out'/></method>"
        "</interface></node>");
    return node->lookup_interface("org.freedesktop.DBus.Introspectable");
}

Glib::ustring introspectObject(const Glib::RefPtr<Gio::DBus::NodeInfo>& document, const std::string& objectPath)
{
    GString* xml = g_string_new(
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        "                      \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n");
    g_string_append(xml, standardInterfaces);
    // Several paths can share the same next element: below "/a", both "/a/b" and "/a/b/c" give
    // "b". The set keeps it once and sorts the names.
    std::set<std::string> children;
    GDBusNodeInfo** nodes = document->gobj()->nodes;
    // GLib ends these arrays with a null entry and may leave the array pointer itself null when
    // there are none, hence both checks here and in the inner loop.
    for (std::size_t n = 0; nodes && nodes[n]; ++n) {
        const std::string path = nodes[n]->path ? nodes[n]->path : "";
        if (path == objectPath) {
            GDBusInterfaceInfo** interfaces = nodes[n]->interfaces;
            for (std::size_t i = 0; interfaces && interfaces[i]; ++i)
                g_dbus_interface_info_generate_xml(interfaces[i], 2, xml);
        }
        const std::string child = childElement(objectPath, path);
        if (!child.empty())
            children.insert(child);
    }
    for (const std::string& child : children)
        g_string_append_printf(xml, "  <node name=\"%s\"/>\n", child.c_str());
    g_string_append(xml, "</node>\n");
    // Copies the text by its length, so the GString and its buffer can be freed before returning.
    Glib::ustring text(std::string(xml->str, xml->len));
    g_string_free(xml, TRUE);
    return text;
}

}  // namespace dbus
