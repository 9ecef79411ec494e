#include "sondhelm/src/dbus/DBusServices.hpp"

#include "sondhelm/src/dbus/DiagnosticsApiInterface.hpp"

#include "framework/Logger.hpp"

#include <giomm/dbuserror.h>
#include <giomm/dbusmethodinvocation.h>
#include <giomm/dbusownname.h>
#include <giomm/init.h>

namespace dbus::sondhelmlink {

DBusServices::DBusServices(diagnostics::DiagnosticsService& service)
{
    Gio::init();
    interfaces_.push_back(std::make_unique<DiagnosticsApiInterface>(service));
    xml_ = std::string("<node name='") + objectPath + "'>";
    for (const auto& interface : interfaces_)
        xml_ += interface->xml();
    xml_ += "</node>";
    nodeInfo_ = Gio::DBus::NodeInfo::create_for_xml(xml_);
    vtable_ = std::make_unique<Gio::DBus::InterfaceVTable>(sigc::mem_fun(*this, &DBusServices::onMethodCall),
                                                           sigc::mem_fun(*this, &DBusServices::onGetProperty));
    mainLoop_ = Glib::MainLoop::create();
}

DBusServices::~DBusServices()
{
    unregisterObjects();
    if (ownerId_ != 0) {
        WALLBOX_LOG(7, "Releasing owned DBus ID %d", static_cast<int>(ownerId_));
        Gio::DBus::unown_name(ownerId_);
    }
}

int DBusServices::run()
{
    ownerId_ = Gio::DBus::own_name(Gio::DBus::BUS_TYPE_SYSTEM, busName,
                                   sigc::mem_fun(*this, &DBusServices::onBusAcquired),
                                   sigc::mem_fun(*this, &DBusServices::onNameAcquired),
                                   sigc::mem_fun(*this, &DBusServices::onNameLost));
    WALLBOX_LOG(7, "Owned DBus ID: %d", static_cast<int>(ownerId_));
    if (ownerId_ == 0) {
        WALLBOX_LOG(2, "Failed calling 'own_name' for %s", busName);
        return 1;
    }
    WALLBOX_LOG(7, "Start of DBus communication");
    mainLoop_->run();
    WALLBOX_LOG(7, "DBus communication stopped");
    unregisterObjects();
    return exitStatus_;
}

void DBusServices::stop()
{
    WALLBOX_LOG(7, "Stopping DBus communication");
    quit(0);
}

void DBusServices::quit(int status)
{
    exitStatus_ = status;
    mainLoop_->quit();
}

void DBusServices::onBusAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name)
{
    WALLBOX_LOG(6, "Bus '%s' acquired", name.c_str());
    connection_ = connection;
    try {
        GDBusInterfaceInfo** interfaces = nodeInfo_->gobj()->interfaces;
        for (std::size_t i = 0; interfaces && interfaces[i]; ++i) {
            GDBusInterfaceInfo* interfaceInfo = interfaces[i];
            const guint id = connection->register_object(objectPath, Glib::wrap(interfaceInfo, true), *vtable_);
            if (id == 0)
                throw Gio::DBus::Error(Gio::DBus::Error::FAILED,
                                       std::string("Failed to registering interface ") + interfaceInfo->name);
            WALLBOX_LOG(7, "Register interface '%s' for object '%s'", interfaceInfo->name, objectPath);
            registrationIds_.push_back(id);
        }
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(2, "Registration of object '%s' failed: %s", objectPath, e.what().c_str());
        quit(1);
    }
}

void DBusServices::onNameAcquired(const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& name)
{
    WALLBOX_LOG(6, "Name '%s' acquired", name.c_str());
    nameOwned_ = true;
}

void DBusServices::onNameLost(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name)
{
    if (connection) {
        WALLBOX_LOG(2, "Name '%s' lost", name.c_str());
        // Never owned: another instance serves the name, and this one has
        // nothing to do. Owned and lost: a failure systemd should restart.
        quit(nameOwned_ ? 1 : 0);
    } else {
        WALLBOX_LOG(2, "Lost connection");
        quit(1);
    }
    unregisterObjects();
}

void DBusServices::unregisterObjects()
{
    if (connection_) {
        for (guint id : registrationIds_)
            connection_->unregister_object(id);
    }
    registrationIds_.clear();
}

Interface& DBusServices::findInterface(const std::string& name) const
{
    for (const auto& interface : interfaces_) {
        if (interface->name() == name)
            return *interface;
    }
    throw Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_INTERFACE, "interface " + name + " unknown");
}

void DBusServices::onMethodCall(const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&,
                                const Glib::ustring& path, const Glib::ustring& interfaceName,
                                const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters,
                                const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation)
{
    WALLBOX_LOG(7, "Method Call '%s' of interface '%s' ('%s')", methodName.c_str(), interfaceName.c_str(),
                 path.c_str());
    try {
        invocation->return_value(findInterface(interfaceName).onMethodCall(methodName, parameters));
    } catch (const Gio::DBus::Error& e) {
        WALLBOX_LOG(3, "DBus call failed: %s", e.what().c_str());
        invocation->return_error(e);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(3, "DBus call failed: %s", e.what().c_str());
        invocation->return_error(Gio::DBus::Error(Gio::DBus::Error::FAILED, e.what()));
    } catch (const std::exception& e) {
        WALLBOX_LOG(3, "DBus call failed: %s", e.what());
        invocation->return_error(Gio::DBus::Error(Gio::DBus::Error::FAILED, e.what()));
    } catch (...) {
        WALLBOX_LOG(3, "DBus call failed: unknown error");
        invocation->return_error(Gio::DBus::Error(Gio::DBus::Error::FAILED, "unknown error"));
    }
}

void DBusServices::onGetProperty(Glib::VariantBase& value, const Glib::RefPtr<Gio::DBus::Connection>&,
                                 const Glib::ustring&, const Glib::ustring& path,
                                 const Glib::ustring& interfaceName, const Glib::ustring& propertyName)
{
    WALLBOX_LOG(7, "Get Property '%s' of interface '%s' ('%s')", propertyName.c_str(), interfaceName.c_str(),
                 path.c_str());
    try {
        value = findInterface(interfaceName).onGetProperty(propertyName);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(3, "DBus call failed: %s", e.what().c_str());
        throw;
    } catch (const std::exception& e) {
        WALLBOX_LOG(3, "DBus call failed: %s", e.what());
        throw Gio::DBus::Error(Gio::DBus::Error::FAILED, e.what());
    }
}

}  // namespace dbus::sondhelmlink
