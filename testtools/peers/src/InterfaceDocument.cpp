/*
 * Parses a D-Bus introspection document and hands out single interfaces as XML text. The text is
 * generated anew from the parsed nodes, not cut from the input, so its layout can differ.
 */
#include "InterfaceDocument.hpp"

#include <fstream>
#include <glib.h>
#include <glibmm/error.h>
#include <sstream>
#include <stdexcept>

namespace testtools {

InterfaceDocument InterfaceDocument::load(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read interface document " + path);
    std::ostringstream text;
    text << in.rdbuf();
    try {
        return parse(text.str());
    } catch (const Glib::Error& e) {
        throw std::runtime_error("cannot parse interface document " + path + ": " + e.what());
    }
}

InterfaceDocument InterfaceDocument::parse(const std::string& xml)
{
    return InterfaceDocument(Gio::DBus::NodeInfo::create_for_xml(xml));
}

std::string InterfaceDocument::interfaceXml(const std::string& name) const
{
    // The node keeps ownership of info, so it is not freed here.
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node_->gobj(), name.c_str());
    if (!info)
        throw std::out_of_range("no interface " + name + " in the interface document");
    GString* text = g_string_new(nullptr);
    g_dbus_interface_info_generate_xml(info, 0, text);
    std::string xml(text->str, text->len);
    // TRUE frees the character buffer as well; xml already holds its own copy.
    g_string_free(text, TRUE);
    return xml;
}

}  // namespace testtools
