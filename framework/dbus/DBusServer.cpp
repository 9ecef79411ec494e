/*
 * Serves an object tree on the system bus. The constructor turns the tree into introspection XML
 * and parses it; run() requests the name and blocks in the main loop, from which GIO calls back to
 * register the objects, run the daemon's callback or unregister after a loss. Calls and property
 * reads go through findInterface to an Interface, and what it throws becomes an error reply.
 * connection_ and registrationIds_ belong together: the ids mean something only on the connection
 * that issued them.
 */
#include "framework/dbus/DBusServer.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/DBusErrors.hpp"
#include "framework/dbus/SystemBus.hpp"

#include <giomm/dbusmethodinvocation.h>
#include <giomm/dbusownname.h>
#include <giomm/init.h>
#include <stdexcept>

namespace framework::dbus {

// xml_ is built from the member tree_, because the parameter has been moved from by then. This
// relies on tree_ being declared before xml_ in the class.
DBusServer::DBusServer(ServerSettings settings, ObjectTree tree)
    : settings_(std::move(settings)), tree_(std::move(tree)), xml_(buildIntrospectionXml(tree_.objects()))
{
    Gio::init();
    nodeInfo_ = Gio::DBus::NodeInfo::create_for_xml(xml_);
    // The slots are bound to this object, and vtable_ is a member so that it lives as long as the
    // registrations made with it.
    vtable_ = std::make_unique<Gio::DBus::InterfaceVTable>(sigc::mem_fun(*this, &DBusServer::onMethodCall),
                                                           sigc::mem_fun(*this, &DBusServer::onGetProperty),
                                                           sigc::mem_fun(*this, &DBusServer::onSetProperty));
    mainLoop_ = Glib::MainLoop::create();
}

DBusServer::~DBusServer()
{
    // The registrations live on the process's shared connection, which
    // outlives this object: without unregistering, a later call would reach
    // a destroyed server.
    unregisterObjects();
    // ownerId_ stays 0 until run() has requested the name, so a server that never ran has no name
    // to release.
    if (ownerId_ != 0)
        Gio::DBus::unown_name(ownerId_);
    if (mainLoop_)
        mainLoop_->quit();
}

Glib::ustring DBusServer::buildIntrospectionXml(const ObjectTable& objects)
{
    // The outer node has no name and just carries the nodes of the paths. registerObjects walks
    // this two-level shape after parsing, so a change of the nesting must be made in both places.
    Glib::ustring xml = "<node>\n";
    for (const auto& [path, interfaces] : objects) {
        xml += "<node name='" + path + "'>\n";
        for (const Interface* interface : interfaces)
            xml += interface->getXml();
        xml += "</node>\n";
    }
    xml += "</node>";
    return xml;
}

void DBusServer::setOnNameAcquired(std::function<void()> callback)
{
    // A later call replaces the callback; an empty function leaves onNameAcquired with nothing to
    // run.
    onNameAcquired_ = std::move(callback);
}

void DBusServer::run()
{
    // Without a parsed document there is nothing to register. This way out returns normally,
    // unlike the failed name request below, which throws.
    if (!nodeInfo_) {
        WALLBOX_LOG(3, "Failed to parse XML configuration");
        return;
    }
    // Opens, or renews after a close, the process's shared connection that
    // own_name then uses; an unreachable bus is reported by own_name.
    try {
        getSystemBusConnection();
    } catch (const Glib::Error&) {
    }
    // own_name merely starts the request and returns its id. The handlers run once the main loop
    // below turns, so an unreachable bus shows up as onNameLost and not as an id of 0.
    ownerId_ = Gio::DBus::own_name(Gio::DBus::BUS_TYPE_SYSTEM, settings_.busName,
                                   sigc::mem_fun(*this, &DBusServer::onBusAcquired),
                                   sigc::mem_fun(*this, &DBusServer::onNameAcquired),
                                   sigc::mem_fun(*this, &DBusServer::onNameLost));
    if (ownerId_ == 0) {
        WALLBOX_LOG(3, "Failed to acquire service name %s", settings_.busName.c_str());
        throw std::runtime_error("Failed to acquire service name " + settings_.busName);
    }
    mainLoop_->run();
}

void DBusServer::stop()
{
    if (mainLoop_ && mainLoop_->is_running()) {
        WALLBOX_LOG(7, "Exiting DBusServer ...");
        mainLoop_->quit();
    }
}

Interface& DBusServer::findInterface(const std::string& objectPath, const std::string& interfaceName) const
{
    return dbus::findInterface(tree_.objects(), objectPath, interfaceName);
}

void DBusServer::onBusAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name)
{
    WALLBOX_LOG(6, "DBus %s acquired - registering objects", name.c_str());
    // Registration happens here, before the name is requested from the bus, so that a peer that
    // sees the name finds the objects served. The connection is kept first because
    // unregisterObjects needs it, also after a registration that stopped halfway.
    connection_ = connection;
    if (!registerObjects(connection)) {
        WALLBOX_LOG(3, "Failed to register objects - quit");
        // Quitting lets run() return normally; its caller sees the failure in the log and not as
        // an exception.
        mainLoop_->quit();
    }
}

void DBusServer::onNameAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name)
{
    WALLBOX_LOG(6, "DBus name %s acquired", name.c_str());
    // After a loss (or a start in the queue behind another owner) the
    // objects were unregistered: serve them again now that the name is ours.
    if (registrationIds_.empty() && connection) {
        WALLBOX_LOG(6, "DBus name %s acquired again - registering objects", name.c_str());
        connection_ = connection;
        if (!registerObjects(connection)) {
            WALLBOX_LOG(3, "Failed to register objects - quit");
            mainLoop_->quit();
            // The daemon's callback is skipped here, since it would run with objects missing.
            return;
        }
    }
    if (!onNameAcquired_)
        return;
    // The callback is the daemon's own code. Its failure is logged and the loop goes on, as an
    // exception must not pass through GLib's C frames.
    try {
        onNameAcquired_();
    } catch (...) {
        WALLBOX_LOG(3, "Name-acquired handling failed: %s", currentExceptionText().c_str());
    }
}

void DBusServer::onNameLost(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name)
{
    WALLBOX_LOG(3, "DBus name %s lost", name.c_str());
    // A null connection stands for a bus that could not be reached or was closed. The main loop
    // keeps running in either case.
    if (connection)
        unregisterObjects();
}

bool DBusServer::registerObjects(const Glib::RefPtr<Gio::DBus::Connection>& connection)
{
    // Nodes and their interfaces are null-terminated C arrays, and the array pointer itself may be
    // null, hence the double test in both loops. Each pair gets its own id: two paths with two
    // interfaces each give four registrations.
    GDBusNodeInfo** nodes = nodeInfo_->gobj()->nodes;
    for (size_t n = 0; nodes && nodes[n]; ++n) {
        const char* path = nodes[n]->path;
        GDBusInterfaceInfo** interfaces = nodes[n]->interfaces;
        for (size_t i = 0; interfaces && interfaces[i]; ++i) {
            const char* interfaceName = interfaces[i]->name;
            if (settings_.logRegistering)
                WALLBOX_LOG(7, "Registering DBus object %s and interface %s ...", path, interfaceName);
            // Stays 0 when register_object throws, so a thrown error and an id of 0 meet in the
            // same check below.
            guint id = 0;
            try {
                // The true makes the wrapper take its own reference; without it, the wrapper's end
                // would drop the one that nodeInfo_ holds.
                id = connection->register_object(path, Glib::wrap(interfaces[i], true), *vtable_);
            } catch (const Glib::Error& e) {
                WALLBOX_LOG(3, "Failed to register object %s and interface %s: %s", path, interfaceName,
                              e.what().c_str());
            }
            if (id == 0) {
                WALLBOX_LOG(3, "Failed to register object %s and interface %s", path, interfaceName);
                // Ids gained before the failure stay in registrationIds_, where unregisterObjects
                // releases them later.
                return false;
            }
            registrationIds_.push_back(id);
            WALLBOX_LOG(settings_.registeredPriority, "Object %s with interface %s registered", path,
                          interfaceName);
        }
    }
    return true;
}

void DBusServer::unregisterObjects()
{
    if (connection_) {
        for (guint id : registrationIds_)
            connection_->unregister_object(id);
    }
    // The empty list makes a second call harmless and is also the sign by which onNameAcquired
    // knows that it must register again.
    registrationIds_.clear();
}

void DBusServer::onMethodCall(const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& sender,
                              const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                              const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters,
                              const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation)
{
    try {
        Interface& interface = findInterface(objectPath, interfaceName);
        if (interface.answersLater(methodName)) {
            // From here the PendingReply carries the duty to answer. The return keeps the
            // immediate path from answering the same invocation twice.
            interface.onMethodCallLater(sender, objectPath, methodName, parameters, PendingReply(invocation));
            return;
        }
        invocation->return_value(interface.onMethodCall(sender, objectPath, methodName, parameters));
    } catch (const Gio::DBus::Error& e) {
        // Has to stand before the catch-all, which would replace the interface's own error code
        // with FAILED.
        WALLBOX_LOG(3, "DBus method call failed: %s", e.what().c_str());
        invocation->return_error(e);
    } catch (...) {
        // Whatever a handler throws, the caller gets an answer and the loop
        // goes on: nothing may leave through the GLib callback.
        std::string text = currentExceptionText();
        WALLBOX_LOG(3, "DBus method call failed: %s", text.c_str());
        invocation->return_error(Gio::DBus::Error(Gio::DBus::Error::FAILED, text));
    }
}

void DBusServer::onGetProperty(Glib::VariantBase& value, const Glib::RefPtr<Gio::DBus::Connection>&,
                               const Glib::ustring& sender, const Glib::ustring& objectPath,
                               const Glib::ustring& interfaceName, const Glib::ustring& propertyName)
{
    // GDBus takes a thrown Glib::Error as the error reply of Get.
    try {
        Interface& interface = findInterface(objectPath, interfaceName);
        value = interface.onGetProperty(sender, objectPath, propertyName);
        // Thrown inside the try on purpose of the handler below: it is logged and passed on like
        // an error from the interface itself.
        if (!value)
            throw Gio::DBus::Error(Gio::DBus::Error::FAILED, "Property " + propertyName + " has no value");
    } catch (const Gio::DBus::Error& e) {
        WALLBOX_LOG(3, "DBus get-property failed: %s", e.what().c_str());
        throw;
    } catch (const PropertyNotKnown& e) {
        WALLBOX_LOG(7, "DBus get-property of %s on %s: %s", propertyName.c_str(), objectPath.c_str(), e.what());
        // An exception thrown from one handler is not caught by its siblings, so this one leaves
        // the function without the priority 3 line of the catch-all.
        throw Gio::DBus::Error(Gio::DBus::Error::FAILED, e.what());
    } catch (...) {
        std::string text = currentExceptionText();
        WALLBOX_LOG(3, "DBus get-property failed: %s", text.c_str());
        throw Gio::DBus::Error(Gio::DBus::Error::FAILED, text);
    }
}

bool DBusServer::onSetProperty(const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&,
                               const Glib::ustring& objectPath, const Glib::ustring&,
                               const Glib::ustring& propertyName, const Glib::VariantBase&)
{
    // GDBus takes the thrown error as the reply of Set.
    WALLBOX_LOG(3, "DBus set-property refused: %s on %s", propertyName.c_str(), objectPath.c_str());
    // No value is ever returned, and the path and property are not looked up first.
    throw Gio::DBus::Error(Gio::DBus::Error::PROPERTY_READ_ONLY, "Property " + propertyName + " is read-only");
}

}  // namespace framework::dbus
