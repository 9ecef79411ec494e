#include "lumend/src/dbus/DBusService.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/dbus/DBusServer.hpp"
#include "framework/dbus/NameOwnerFollower.hpp"
#include "framework/dbus/SystemBus.hpp"
#include "lumend/src/dbus/ChargingManagement1.hpp"
#include "lumend/src/dbus/ChargingManagement1Extension.hpp"
#include "lumend/src/dbus/Config1.hpp"
#include "lumend/src/dbus/Names.hpp"
#include "lumend/src/dbus/VariantText.hpp"
#include "framework/Logger.hpp"

#include <giomm/dbuserror.h>
#include <giomm/dbusownname.h>
#include <giomm/error.h>
#include <giomm/init.h>
#include <stdexcept>

namespace dbus {

namespace {

// Runs `action` and returns its result. A failure is logged ("DBus call
// failed: %s") and thrown on as the error reply: a Gio::DBus::Error as it
// stands; a std::exception, another Glib::Error or anything else as Failed
// with its text, so the caller gets an answer and the loop goes on.
template <typename Action>
auto withErrorReply(Action&& action) -> decltype(action())
{
    try {
        return action();
    } catch (const Gio::DBus::Error& e) {
        WALLBOX_LOG(LOG_ERR, "DBus call failed: %s", std::string(e.what()).c_str());
        throw;
    } catch (...) {
        const std::string text = framework::currentExceptionText();
        WALLBOX_LOG(LOG_ERR, "DBus call failed: %s", text.c_str());
        throw Gio::DBus::Error(Gio::DBus::Error::FAILED, text);
    }
}

}  // namespace

std::atomic<DBusService*> DBusService::instance_{nullptr};

DBusService* DBusService::create(const ServiceDependencies& dependencies, unsigned numberOfPowerBoards)
{
    if (DBusService* existing = instance_.load())
        return existing;
    auto* service = new DBusService(dependencies, numberOfPowerBoards);
    instance_.store(service);
    service->requestName();
    return service;
}

DBusService* DBusService::instance() { return instance_.load(); }

bool DBusService::ownedElsewhere(int timeout_ms)
{
    try {
        return !framework::dbus::ownerNow(busName, timeout_ms).empty();
    } catch (...) {
        WALLBOX_LOG(LOG_DEBUG, "Asking the bus for the owner of %s failed: %s", busName.c_str(),
                    framework::currentExceptionText().c_str());
        return false;
    }
}

DBusService::DBusService(const ServiceDependencies& dependencies, unsigned numberOfPowerBoards)
    : dependencies_(dependencies), numberOfPowerBoards_(numberOfPowerBoards)
{
    Gio::init();
    tree_.add(std::make_unique<Config1>(dependencies_));
    tree_.add(std::make_unique<ChargingManagement1>(dependencies_, numberOfPowerBoards_));
    tree_.add(std::make_unique<ChargingManagement1Extension>(dependencies_, numberOfPowerBoards_));
    buildObjectTree();
    xml_ = framework::dbus::DBusServer::buildIntrospectionXml(tree_.objects());
    nodeInfo_ = Gio::DBus::NodeInfo::create_for_xml(xml_);
    WALLBOX_LOG(LOG_DEBUG, "%s", xml_.c_str());
    vtable_ = std::make_unique<Gio::DBus::InterfaceVTable>(sigc::mem_fun(*this, &DBusService::onMethodCall),
                                                           sigc::mem_fun(*this, &DBusService::onGetProperty));
    mainLoop_ = Glib::MainLoop::create();
    // RunQueued: every accepted call is answered before the worker goes.
    worker_ = std::make_unique<framework::CallWorker>(framework::CallWorker::AtStop::RunQueued);
}

DBusService::~DBusService()
{
    // First: the calls on the worker use the interfaces and are answered.
    worker_.reset();
    // The registrations live on the process's shared connection, which
    // outlives the service: a call arriving later must not reach it.
    unregisterObjects();
    // The answers go out on GDBus's own thread; the process may end right
    // after this, so let them leave first.
    if (connection_) {
        try {
            connection_->flush_sync();
        } catch (const Glib::Error& e) {
            WALLBOX_LOG(LOG_DEBUG, "Flushing the bus connection failed: %s", std::string(e.what()).c_str());
        }
    }
    if (ownerId_ != 0)
        Gio::DBus::unown_name(ownerId_);
}

void DBusService::buildObjectTree()
{
    const std::string config1 = Interface::fullName("Config1");
    const std::string management = Interface::fullName("ChargingManagement1");
    const std::string extension = Interface::fullName("ChargingManagement1.Extension");
    tree_.attach(rootObjectPath, config1);
    tree_.attach(powerBoardsObjectPath, management);
    tree_.attach(powerBoardsObjectPath, extension);
    for (unsigned board = 1; board <= numberOfPowerBoards_; ++board)
        tree_.attach(powerBoardObjectPath(board), management);
}

void DBusService::requestName()
{
    // Losing the bus ends the daemon through name lost (ConnectionLost), not
    // through the SIGTERM that GIO raises by default when the shared
    // connection closes.
    try {
        framework::dbus::getSystemBusConnection()->set_exit_on_close(false);
    } catch (const Glib::Error&) {
        // No bus: own_name reports it as a lost connection once the loop runs.
    }
    ownerId_ = Gio::DBus::own_name(Gio::DBus::BUS_TYPE_SYSTEM, busName,
                                   sigc::mem_fun(*this, &DBusService::onBusAcquired),
                                   sigc::mem_fun(*this, &DBusService::onNameAcquired),
                                   sigc::mem_fun(*this, &DBusService::onNameLost));
    if (ownerId_ == 0)
        throw std::runtime_error("Failed to own name for " + busName);
}

bool DBusService::waitForName()
{
    if (!nameAcquired_ && !outcomeSet_.load()) {
        waitingForName_ = true;
        runLoop();
        waitingForName_ = false;
    }
    return nameAcquired_ && !outcomeSet_.load();
}

DBusService::Outcome DBusService::run()
{
    runLoop();
    return outcome_.load();
}

void DBusService::runLoop()
{
    if (outcomeSet_.load())
        return;
    if (!loopStarted_) {
        WALLBOX_LOG(LOG_DEBUG, "Starting dbus mainloop ...");
        loopStarted_ = true;
    }
    // An end between the check above and the start of the loop would be
    // lost (quitting a loop that does not run yet has no effect): look
    // again once the loop runs.
    sigc::connection recheck = Glib::signal_idle().connect([this] {
        if (outcomeSet_.load())
            mainLoop_->quit();
        return false;
    });
    mainLoop_->run();
    recheck.disconnect();
}

void DBusService::stop()
{
    DBusService* service = instance_.load();
    if (!service) {
        WALLBOX_LOG(LOG_DEBUG, "Mainloop not running ...");
        return;
    }
    WALLBOX_LOG(LOG_DEBUG, "Stopping dbus mainloop ...");
    service->finish(Outcome::Stopped);
}

void DBusService::destroy(DBusService*)
{
    delete instance_.exchange(nullptr);
}

void DBusService::finish(Outcome outcome)
{
    if (!outcomeSet_.exchange(true))
        outcome_.store(outcome);
    mainLoop_->quit();
}

void DBusService::onBusAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name)
{
    WALLBOX_LOG(LOG_DEBUG, "Bus acquired with name %s ...", std::string(name).c_str());
    connection_ = connection;
    try {
        registerObjects(connection);
    } catch (const Glib::Error&) {
        // A daemon that serves only part of its objects would look alive
        // to its peers while refusing their calls: end it.
        WALLBOX_LOG(LOG_ERR, "Registering objects failed! Exiting ...");
        finish(Outcome::RegistrationFailed);
    }
}

void DBusService::registerObjects(const Glib::RefPtr<Gio::DBus::Connection>& connection)
{
    try {
        GDBusNodeInfo** nodes = nodeInfo_->gobj()->nodes;
        for (std::size_t n = 0; nodes && nodes[n]; ++n)
            registerObject(*nodes[n], connection);
    } catch (const Gio::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Failed to register objects: %s", std::string(e.what()).c_str());
        throw;
    }
}

void DBusService::registerObject(const GDBusNodeInfo& node, const Glib::RefPtr<Gio::DBus::Connection>& connection)
{
    GDBusInterfaceInfo** interfaces = node.interfaces;
    for (std::size_t i = 0; interfaces && interfaces[i]; ++i) {
        const std::string path = node.path;
        const std::string interfaceName = interfaces[i]->name;
        WALLBOX_LOG(LOG_DEBUG, "registering object: objectpath: %s, interface: %s", path.c_str(), interfaceName.c_str());
        const guint id = connection->register_object(path, Glib::wrap(interfaces[i], true), *vtable_);
        if (id == 0)
            throw Gio::DBus::Error(Gio::DBus::Error::FAILED, "Failed to registering interface " + interfaceName);
        registrationIds_.push_back(id);
    }
}

void DBusService::unregisterObjects()
{
    if (connection_) {
        for (const guint id : registrationIds_)
            connection_->unregister_object(id);
    }
    registrationIds_.clear();
}

void DBusService::onNameAcquired(const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& name)
{
    WALLBOX_LOG(LOG_DEBUG, "Busname acquired with name %s ...", std::string(name).c_str());
    nameAcquired_ = true;
    if (waitingForName_)
        mainLoop_->quit();
}

void DBusService::onNameLost(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name)
{
    // A closed connection may still be handed in when the name-lost message
    // and the end of the connection race: that is a lost connection too.
    if (connection && !connection->is_closed()) {
        WALLBOX_LOG(LOG_DEBUG, "Busname lost with name %s ...", std::string(name).c_str());
        unregisterObjects();
        finish(Outcome::NameLost);
        return;
    }
    // The connection is gone, and with it every registration.
    WALLBOX_LOG(LOG_DEBUG, "Connection lost with name %s ...", std::string(name).c_str());
    registrationIds_.clear();
    finish(Outcome::ConnectionLost);
}

void DBusService::dispatchToInterface(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                      const std::function<void(framework::dbus::Interface&)>& action) const
{
    const auto object = tree_.objects().find(objectPath.raw());
    if (object == tree_.objects().end())
        throw Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_OBJECT, "object path " + objectPath + " unknown");
    for (framework::dbus::Interface* interface : object->second) {
        if (interface->getName() == interfaceName) {
            action(*interface);
            return;
        }
    }
    throw Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_INTERFACE, "interface " + interfaceName + " unknown");
}

Glib::VariantContainerBase DBusService::callMethod(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                                   const Glib::ustring& interfaceName,
                                                   const Glib::ustring& methodName,
                                                   const Glib::VariantContainerBase& parameters) const
{
    WALLBOX_LOG(LOG_DEBUG, "Call Method: %s.%s (%s): parameters: %s", std::string(interfaceName).c_str(),
                  std::string(methodName).c_str(), std::string(objectPath).c_str(), variantText(parameters, true).c_str());
    return withErrorReply([&] {
        Glib::VariantContainerBase result;
        dispatchToInterface(objectPath, interfaceName, [&](framework::dbus::Interface& interface) {
            result = interface.onMethodCall(sender, objectPath, methodName, parameters);
            WALLBOX_LOG(LOG_DEBUG, "returning: %s", variantText(result, false).c_str());
        });
        return result;
    });
}

Glib::VariantBase DBusService::getProperty(const Glib::ustring& sender, const Glib::ustring& objectPath,
                                           const Glib::ustring& interfaceName,
                                           const Glib::ustring& propertyName) const
{
    return withErrorReply([&] {
        Glib::VariantBase value;
        dispatchToInterface(objectPath, interfaceName, [&](framework::dbus::Interface& interface) {
            value = interface.onGetProperty(sender, objectPath, propertyName);
            WALLBOX_LOG(LOG_DEBUG, "Get Property: %s.%s (%s): %s", std::string(interfaceName).c_str(),
                          std::string(propertyName).c_str(), std::string(objectPath).c_str(), variantText(value, true).c_str());
        });
        return value;
    });
}

void DBusService::onMethodCall(const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& sender,
                               const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                               const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters,
                               const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation)
{
    if (waitsForPeer(objectPath, interfaceName, methodName)) {
        WALLBOX_LOG(LOG_DEBUG, "Queued for the call worker: %s.%s (%s): parameters: %s", std::string(interfaceName).c_str(),
                      std::string(methodName).c_str(), std::string(objectPath).c_str(), variantText(parameters, true).c_str());
        worker_->post([this, invocation, sender, objectPath, interfaceName, methodName, parameters] {
            answer(invocation, sender, objectPath, interfaceName, methodName, parameters);
        });
        return;
    }
    answer(invocation, sender, objectPath, interfaceName, methodName, parameters);
}

bool DBusService::waitsForPeer(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                               const Glib::ustring& methodName) const
{
    bool waits = false;
    try {
        dispatchToInterface(objectPath, interfaceName, [&](framework::dbus::Interface& interface) {
            const auto* served = dynamic_cast<const Interface*>(&interface);
            waits = served && served->waitsForPeer(methodName);
        });
    } catch (const Gio::DBus::Error&) {
        // Not served: callMethod answers it on the loop.
    }
    return waits;
}

void DBusService::answer(const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation, const Glib::ustring& sender,
                         const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                         const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters) const
{
    try {
        invocation->return_value(callMethod(sender, objectPath, interfaceName, methodName, parameters));
    } catch (const Gio::DBus::Error& e) {
        invocation->return_error(e);
    } catch (...) {
        // callMethod turns every failure into a Gio::DBus::Error; this only
        // keeps anything else (an allocation failing in the reply) from
        // leaving through GLib or ending the worker.
        invocation->return_error(Gio::DBus::Error(Gio::DBus::Error::FAILED, framework::currentExceptionText()));
    }
}

void DBusService::onGetProperty(Glib::VariantBase& value, const Glib::RefPtr<Gio::DBus::Connection>&,
                                const Glib::ustring& sender, const Glib::ustring& objectPath,
                                const Glib::ustring& interfaceName, const Glib::ustring& propertyName)
{
    // GDBus takes the thrown Gio::DBus::Error as the error reply of Get.
    value = getProperty(sender, objectPath, interfaceName, propertyName);
}

}  // namespace dbus
