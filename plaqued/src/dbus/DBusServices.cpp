/*
 * Publishes the parser's entries as D-Bus properties and carries Get and Set between the bus and
 * the parser. The constructor turns the entries into introspection XML and parses it into the node
 * tree that registerObjects later walks. run() requests the bus name and blocks in the main loop,
 * from which the callbacks come; stop(), a lost name and a failed registration end the loop
 * through quit(), whose status run() returns. A Get converts the stored text with toVariant; a Set
 * goes back through toStoredText to the parser and is then announced.
 */
#include "plaqued/src/dbus/DBusServices.hpp"

#include "framework/Logger.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <giomm/dbuserror.h>
#include <giomm/dbusmethodinvocation.h>
#include <giomm/dbusownname.h>
#include <giomm/init.h>
#include <limits>
#include <map>
#include <utility>

namespace plaqued::dbus {
namespace {

Gio::DBus::Error failed(const std::string& text)
{
    return Gio::DBus::Error(Gio::DBus::Error::FAILED, text);
}

// The entries of one interface of one object, in list order.
struct InterfaceText {
    std::string name;
    // Points into the vector given to generateXMLFile, so it is valid only during that call.
    std::vector<const BoardInfoEntry*> entries;
};

// The name goes into the attribute unescaped. This relies on parseData having refused names that
// are not valid on D-Bus: a quote, as in A'B, would end the attribute early.
std::string propertyElement(const BoardInfoEntry& entry)
{
    return "<property name='" + entry.name + "' type='" + entry.publishedType() + "' access='" +
           entry.accessString() + "'/>";
}

bool startsWithMinus(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\n\v\f\r");
    return first != std::string::npos && text[first] == '-';
}

}  // namespace

DBusServices::DBusServices(ConfigFileParser& parser) : parser_(parser)
{
    Gio::init();
    xml_ = generateXMLFile(parser_.entries());
    WALLBOX_LOG(7, "Introspection Data:\n%s", xml_.c_str());
    nodeInfo_ = Gio::DBus::NodeInfo::create_for_xml(xml_);
    // The slots hold a plain pointer to this object, so the registrations made with them must be
    // gone before it is destroyed; the destructor sees to that.
    vtable_ = std::make_unique<Gio::DBus::InterfaceVTable>(sigc::mem_fun(*this, &DBusServices::onMethodCall),
                                                           sigc::mem_fun(*this, &DBusServices::onGetProperty),
                                                           sigc::mem_fun(*this, &DBusServices::setProperty));
    mainLoop_ = Glib::MainLoop::create();
}

DBusServices::~DBusServices()
{
    unregisterObjects();
    if (ownerId_ != 0)
        Gio::DBus::unown_name(ownerId_);
}

std::string DBusServices::generateXMLFile(const std::vector<BoardInfoEntry>& entries)
{
    // Object path -> its interfaces in the order of first appearance. The
    // root path is a prefix of every other path, so it comes first.
    std::map<std::string, std::vector<InterfaceText>> objects;
    for (const BoardInfoEntry& entry : entries) {
        // Creates the path on first sight. An interface is added to it right below, so no object
        // is left without one and the closing interface tag further down has its opening tag.
        auto& interfaces = objects[entry.dbusObjectPath()];
        auto found = std::find_if(interfaces.begin(), interfaces.end(),
                                  [&](const InterfaceText& i) { return i.name == entry.dbusInterfaceName(); });
        if (found == interfaces.end())
            found = interfaces.insert(interfaces.end(), InterfaceText{entry.dbusInterfaceName(), {}});
        found->entries.push_back(&entry);
    }
    std::string xml = std::string("<node name='") + rootObjectPath + "'>";
    for (const auto& [path, interfaces] : objects) {
        // The root's interfaces go straight into the outer node; other paths get a nested one.
        // Nesting is one level deep however long the path is, and registerObjects walks just that
        // level.
        const bool child = path != rootObjectPath;
        if (child)
            xml += "<node name='" + path + "'>";
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            xml += (i == 0 ? " <interface name='" : "</interface>  <interface name='") + interfaces[i].name + "'>";
            for (std::size_t p = 0; p < interfaces[i].entries.size(); ++p)
                xml += (p == 0 ? "  " : " ") + propertyElement(*interfaces[i].entries[p]);
        }
        xml += " </interface>";
        if (child)
            xml += "</node>";
    }
    xml += "</node>";
    WALLBOX_LOG(7, "XML file: %s", xml.c_str());
    return xml;
}

Glib::VariantBase DBusServices::toVariant(const std::string& type, const std::string& text)
{
    const auto notOfType = [&]() { return failed("value '" + text + "' is not of type " + type); };
    const char* start = text.c_str();
    char* end = nullptr;
    // The strto functions set errno on a range error but do not reset it on success, so an old
    // ERANGE would otherwise refuse a good number.
    errno = 0;
    switch (type.empty() ? 's' : type.front()) {
    case 'b':
        // Only the exact text "true" gives true; "1", "True" and empty text give false without an
        // error.
        return Glib::Variant<bool>::create(text == "true");
    case 'd': {
        const double value = std::strtod(start, &end);
        if (end == start || errno == ERANGE)
            throw notOfType();
        return Glib::Variant<double>::create(value);
    }
    case 'i': {
        // Base 10 is fixed, unlike the automatic base of ConfigFileParser::convert: "020" gives 20
        // here and 16 there. Trailing text is accepted, so "12abc" gives 12. The wide type lets
        // 2147483648 be seen as out of range instead of being cut.
        const long long value = std::strtoll(start, &end, 10);
        if (end == start || errno == ERANGE || value < std::numeric_limits<gint32>::min() ||
            value > std::numeric_limits<gint32>::max())
            throw notOfType();
        return Glib::Variant<gint32>::create(static_cast<gint32>(value));
    }
    case 'u': {
        // strtoull negates a number with a minus sign in unsigned arithmetic:
        // "-18446744073709551615" would come out as 1 and pass the range check, hence the separate
        // test for the sign.
        const unsigned long long value = std::strtoull(start, &end, 10);
        if (end == start || errno == ERANGE || startsWithMinus(text) ||
            value > std::numeric_limits<guint32>::max())
            throw notOfType();
        return Glib::Variant<guint32>::create(static_cast<guint32>(value));
    }
    default:
        // A D-Bus string has to be valid UTF-8, while a file may hold any bytes. With the length
        // given, an embedded zero byte counts as invalid too.
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
            throw failed("value is not valid UTF-8");
        return Glib::Variant<Glib::ustring>::create(text);
    }
}

std::string DBusServices::toStoredText(const Glib::VariantBase& value)
{
    // print() would put a string in quotes, so the string-like types are read directly. Its false
    // argument leaves out type prefixes: an unsigned 7 is stored as "7", not "uint32 7".
    if (value.is_of_type(Glib::VariantType("s")) || value.is_of_type(Glib::VariantType("o")) ||
        value.is_of_type(Glib::VariantType("g")))
        return g_variant_get_string(const_cast<GVariant*>(value.gobj()), nullptr);
    return value.print(false);
}

int DBusServices::run()
{
    try {
        // Losing the bus must end the loop with a status, not GIO's SIGTERM.
        // The reference keeps this very connection as the process's shared
        // one, which own_name uses: GIO holds its shared connection weakly.
        systemBus_ = Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM);
        systemBus_->set_exit_on_close(false);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(2, "No connection to the system bus: %s", e.what().c_str());
        return 1;
    }
    ownerId_ = Gio::DBus::own_name(Gio::DBus::BUS_TYPE_SYSTEM, busName,
                                   sigc::mem_fun(*this, &DBusServices::onBusAcquired),
                                   sigc::mem_fun(*this, &DBusServices::onNameAcquired),
                                   sigc::mem_fun(*this, &DBusServices::onNameLost));
    if (ownerId_ == 0) {
        WALLBOX_LOG(2, "busname could not be owned");
        return 1;
    }
    mainLoop_->run();
    unregisterObjects();
    return exitStatus_;
}

void DBusServices::stop()
{
    quit(0);
}

void DBusServices::quit(int status)
{
    exitStatus_ = status;
    mainLoop_->quit();
}

// GDBus calls this before it requests the name, so the objects are in place by the time clients
// can find the service under it.
void DBusServices::onBusAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name)
{
    WALLBOX_LOG(6, "Bus acquired %s, registering objects", name.c_str());
    // Kept before registering, so that unregisterObjects can also undo a registration that failed
    // half-way.
    connection_ = connection;
    try {
        registerObjects(connection);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(2, "Registration failed: %s", e.what().c_str());
        quit(1);
    }
}

void DBusServices::registerObjects(const Glib::RefPtr<Gio::DBus::Connection>& connection)
{
    auto registerNode = [&](const std::string& path, GDBusInterfaceInfo** interfaces) {
        WALLBOX_LOG(7, "Registering interfaces");
        // The array ends with a null pointer and is itself null when a node has no interfaces, as
        // for a root path without entries.
        for (std::size_t i = 0; interfaces && interfaces[i]; ++i) {
            const guint id = connection->register_object(path, Glib::wrap(interfaces[i], true), *vtable_);
            if (id == 0)
                throw failed(std::string("Failed to registering interface ") + interfaces[i]->name);
            registrationIds_.push_back(id);
        }
    };
    GDBusNodeInfo* root = nodeInfo_->gobj();
    registerNode(rootObjectPath, root->interfaces);
    for (std::size_t n = 0; root->nodes && root->nodes[n]; ++n)
        registerNode(root->nodes[n]->path, root->nodes[n]->interfaces);
}

void DBusServices::unregisterObjects()
{
    if (connection_) {
        for (guint id : registrationIds_)
            connection_->unregister_object(id);
    }
    // Makes a repeated call harmless: onNameLost, the end of run() and the destructor may each get
    // here.
    registrationIds_.clear();
}

void DBusServices::onNameAcquired(const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& name)
{
    WALLBOX_LOG(6, "Name acquired: %s", name.c_str());
    nameOwned_ = true;
}

void DBusServices::onNameLost(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name)
{
    // GDBus passes a null connection when the bus could not be reached or the connection closed.
    // nameOwned_ may still be set then, so this test comes first.
    if (!connection) {
        WALLBOX_LOG(3, "connection lost");
        quit(1);
    } else if (nameOwned_) {
        WALLBOX_LOG(3, "name lost: %s", name.c_str());
        quit(1);
    } else {
        // Another instance serves the name: nothing to do here.
        WALLBOX_LOG(7, "name lost");
        quit(0);
    }
    unregisterObjects();
}

// The introspection text declares properties only, so there is no method to run. An error is
// returned all the same, as the caller would otherwise wait for its timeout.
void DBusServices::onMethodCall(const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&,
                                const Glib::ustring&, const Glib::ustring&, const Glib::ustring& methodName,
                                const Glib::VariantContainerBase&,
                                const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation)
{
    WALLBOX_LOG(3, "Method call not available");
    invocation->return_error(
        Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_METHOD, "method " + methodName + " unknown"));
}

// Narrows from path to interface to name and notes how far it got, so the error names the first
// part that does not fit. If two entries share all three, the earlier one in the list is served.
std::size_t DBusServices::findEntry(const std::string& objectPath, const std::string& interfaceName,
                                    const std::string& propertyName) const
{
    const auto& entries = parser_.entries();
    bool pathFound = false;
    bool interfaceFound = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].dbusObjectPath() != objectPath)
            continue;
        pathFound = true;
        if (entries[i].dbusInterfaceName() != interfaceName)
            continue;
        interfaceFound = true;
        if (entries[i].name == propertyName)
            return i;
    }
    if (!pathFound) {
        WALLBOX_LOG(5, "Object path %s not found", objectPath.c_str());
        throw Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_OBJECT, "object " + objectPath + " unknown");
    }
    if (!interfaceFound) {
        WALLBOX_LOG(5, "Interface %s not found", interfaceName.c_str());
        throw Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_INTERFACE, "interface " + interfaceName + " unknown");
    }
    WALLBOX_LOG(5, "Property %s not found", propertyName.c_str());
    throw Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_PROPERTY, "property " + propertyName + " unknown");
}

void DBusServices::onGetProperty(Glib::VariantBase& value, const Glib::RefPtr<Gio::DBus::Connection>&,
                                 const Glib::ustring&, const Glib::ustring& objectPath,
                                 const Glib::ustring& interfaceName, const Glib::ustring& propertyName)
{
    // GDBus answers a thrown Glib::Error as the error reply of Get; nothing
    // else may leave through the GLib callback.
    try {
        const BoardInfoEntry& entry = parser_.entries().at(findEntry(objectPath, interfaceName, propertyName));
        // Converted anew at each Get. An entry whose file was missing has empty content, so with
        // type "u" the client gets an error and not 0.
        value = toVariant(entry.publishedType(), entry.content);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(3, "Get of %s failed: %s", propertyName.c_str(), e.what().c_str());
        throw;
    } catch (const std::exception& e) {
        WALLBOX_LOG(3, "Get of %s failed: %s", propertyName.c_str(), e.what());
        throw failed(e.what());
    }
}

bool DBusServices::setProperty(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring&,
                               const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                               const Glib::ustring& propertyName, const Glib::VariantBase& value)
{
    try {
        const std::size_t index = findEntry(objectPath, interfaceName, propertyName);
        parser_.updateValueInPathFile(index, toStoredText(value));
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(3, "Set of %s failed: %s", propertyName.c_str(), e.what().c_str());
        throw;
    } catch (const std::exception& e) {
        WALLBOX_LOG(3, "Set of %s failed: %s", propertyName.c_str(), e.what());
        throw failed(e.what());
    }
    // Reached only after a successful write, so a signal that cannot be sent is just logged and
    // the Set still succeeds. Clients are also told when the new value equals the old one.
    try {
        std::map<Glib::ustring, Glib::VariantBase> changed{{propertyName, value}};
        const auto parameters = Glib::VariantContainerBase::create_tuple(
            {Glib::Variant<Glib::ustring>::create(interfaceName),
             Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>>::create(changed),
             Glib::Variant<std::vector<Glib::ustring>>::create({})});
        connection->emit_signal(objectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", {},
                                parameters);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(3, "PropertiesChanged of %s not sent: %s", propertyName.c_str(), e.what().c_str());
    }
    return true;
}

}  // namespace plaqued::dbus
