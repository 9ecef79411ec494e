#include "dbus/DBusServer.hpp"

#include "dbus/Config1.hpp"
#include "dbus/DBusErrors.hpp"
#include "dbus/Issues.hpp"
#include "dbus/Peers.hpp"
#include "dbus/UnknownCallReplies.hpp"
#include "framework/Logger.hpp"
#include "framework/dbus/NameOwnerFollower.hpp"

#include <giomm/dbusownname.h>
#include <giomm/init.h>
#include <glibmm/init.h>

namespace dbus {

namespace {

// Answers `invocation` with what `call` returns or throws.
template <typename Call>
void answer(const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation, Call&& call) noexcept
{
    try {
        invocation->return_value(call());
    } catch (const Gio::DBus::Error& e) {
        WALLBOX_LOG(LOG_ERR, "DBus method call failed: %s", e.what().c_str());
        invocation->return_error(e);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "DBus method call failed: %s", e.what().c_str());
        invocation->return_error(Gio::DBus::Error(Gio::DBus::Error::FAILED, e.what()));
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "DBus method call failed: %s", e.what());
        invocation->return_error(Gio::DBus::Error(Gio::DBus::Error::FAILED, e.what()));
    } catch (...) {
        WALLBOX_LOG(LOG_ERR, "DBus method call failed: %s", "unknown exception");
        invocation->return_error(Gio::DBus::Error(Gio::DBus::Error::FAILED, "unknown exception"));
    }
}

}  // namespace

DBusServer::DBusServer() : DBusServer(nmstate::stateDirectory()) {}

DBusServer::DBusServer(const std::filesystem::path& stateDirectory)
{
    Gio::init();
    proxies_.refreshServiceProxies();
    state_ = std::make_unique<nmstate::QuellanState>(proxies_, stateDirectory);
    WALLBOX_LOG(LOG_DEBUG, "Create DBusServer");

    auto* config = interfaces_.emplace(peers::config1Interface, std::make_unique<Config1>(*state_)).first->second.get();
    auto* issues = interfaces_.emplace(peers::issuesInterface, std::make_unique<Issues>(*state_)).first->second.get();
    objects_[peers::quellanObject] = {config, issues};

    xml_ = "<node>\n";
    for (const auto& [path, list] : objects_) {
        xml_ += "<node name='" + path + "'>\n";
        for (const auto* interface : list)
            xml_ += interface->getXml();
        xml_ += "</node>\n";
    }
    xml_ += "</node>";
    try {
        nodeInfo_ = Gio::DBus::NodeInfo::create_for_xml(xml_);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Failed to parse XML configuration: %s", e.what().c_str());
    }
    vtable_ = std::make_unique<Gio::DBus::InterfaceVTable>(sigc::mem_fun(*this, &DBusServer::onMethodCall),
                                                           sigc::mem_fun(*this, &DBusServer::onGetProperty));
    mainLoop_ = Glib::MainLoop::create();
    if (nodeInfo_) {
        connect();
        subscribeToSignals();
    }
}

DBusServer::~DBusServer()
{
    WALLBOX_LOG(LOG_DEBUG, "Clean up registered dbus objects");
    unregisterObjects();
    if (ownerId_ != 0)
        Gio::DBus::unown_name(ownerId_);
    callWorker_.stop();
    mainLoop_->quit();
    // Replies and the filter go before the state object they reach.
    filter_.reset();
}

void DBusServer::run()
{
    // Made and destroyed on this thread, whose loop runs its reports.
    std::unique_ptr<framework::dbus::NameOwnerFollower> lumend;
    try {
        lumend = state_->profilesAtLumend().followLumend();
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Cannot follow the owner of %s: %s", peers::lumend, e.what().c_str());
    }
    mainLoop_->run();
}

void DBusServer::stop()
{
    if (!mainLoop_)
        return;
    WALLBOX_LOG(LOG_DEBUG, "Exiting DBusServer ...");
    // Quit from inside the loop's context: a stop that comes before run()
    // has started the loop still ends it.
    GMainLoop* loop = g_main_loop_ref(mainLoop_->gobj());
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop, reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
    g_source_attach(source, g_main_loop_get_context(loop));
    g_source_unref(source);
    mainLoop_->quit();
}

void DBusServer::refresh()
{
    try {
        proxies_.refreshServiceProxies();
        subscribeToSignals();
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Failed to refresh the service proxies: %s", e.what().c_str());
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "Failed to refresh the service proxies: %s", e.what());
    }
}

void DBusServer::connect()
{
    ownerId_ = Gio::DBus::own_name(Gio::DBus::BUS_TYPE_SYSTEM, peers::quellanBusName,
                                   sigc::mem_fun(*this, &DBusServer::onBusAcquired),
                                   sigc::mem_fun(*this, &DBusServer::onNameAcquired),
                                   sigc::mem_fun(*this, &DBusServer::onNameLost));
    if (ownerId_ == 0) {
        const std::string text = std::string("Failed to acquire service name ") + peers::quellanBusName;
        WALLBOX_LOG(LOG_ERR, "%s", text.c_str());
        throw std::runtime_error(text);
    }
}

void DBusServer::subscribeToSignals()
{
    PropertyChangedObserver observer;
    observer.addPropertyChangedHandler("TransactionStatus", [this](const Glib::VariantBase& value) {
        WALLBOX_LOG(LOG_INFO, "Called TransactionStatus handler");
        const guint32 status = Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get();
        WALLBOX_LOG(LOG_INFO, "TransactionStatus changed to %u", status);
        if (status == 1)
            state_->recalculateDlm();
    });
    observer.addPropertyChangedHandler("Status", [this](const Glib::VariantBase& value) {
        WALLBOX_LOG(LOG_INFO, "Called Status handler");
        const guint32 status = Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get();
        WALLBOX_LOG(LOG_INFO, "Status changed to %u", status);
        state_->refreshDlm();
    });
    // morvend left the bus: its state is not known until a new owner gives
    // it. Load management decides again, and counts what it cannot read as
    // charging (it does not stay off for a car that morvend can no longer
    // report).
    observer.addPropertiesInvalidatedHandler({"Status", "TransactionStatus"}, [this] {
        WALLBOX_LOG(LOG_INFO, "morvend's charging state is no longer known");
        state_->refreshDlm();
    });
    try {
        proxies_.getServiceProxy(peers::morvend)
            ->observePropertiesChanged(peers::morvendConnector, peers::morvendChargingInterface, std::move(observer));
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Failed to subscribe to %s: %s", peers::morvend, e.what().c_str());
    }
}

bool DBusServer::registerObjects(const Glib::RefPtr<Gio::DBus::Connection>& connection)
{
    std::lock_guard<std::mutex> lock(registrationMutex_);
    connection_ = connection;
    UnknownCallReplies::Table served;
    const GDBusNodeInfo* root = nodeInfo_->gobj();
    for (GDBusNodeInfo** node = root->nodes; node && *node; ++node) {
        const std::string path = (*node)->path;
        for (GDBusInterfaceInfo** info = (*node)->interfaces; info && *info; ++info) {
            WALLBOX_LOG(LOG_DEBUG, "Registering DBus object %s and interface %s ...", path.c_str(), (*info)->name);
            guint id = 0;
            try {
                id = connection->register_object(path, Glib::wrap(*info, true), *vtable_);
            } catch (const Glib::Error& e) {
                WALLBOX_LOG(LOG_ERR, "Failed to register object %s and interface %s: %s", path.c_str(), (*info)->name,
                     e.what().c_str());
            }
            if (id == 0) {
                WALLBOX_LOG(LOG_ERR, "Failed to register object %s and interface %s", path.c_str(), (*info)->name);
                return false;
            }
            registrations_.push_back(id);
            WALLBOX_LOG(LOG_INFO, "Object %s with interface %s registered", path.c_str(), (*info)->name);
            auto& members = served[path][(*info)->name];
            for (GDBusMethodInfo** method = (*info)->methods; method && *method; ++method)
                members.methods.insert((*method)->name);
            for (GDBusPropertyInfo** property = (*info)->properties; property && *property; ++property)
                members.properties.insert((*property)->name);
        }
    }
    if (!filter_)
        filter_ = std::make_unique<UnknownCallReplies>(connection, std::move(served));
    return true;
}

void DBusServer::unregisterObjects()
{
    std::lock_guard<std::mutex> lock(registrationMutex_);
    if (connection_)
        for (const guint id : registrations_)
            connection_->unregister_object(id);
    registrations_.clear();
}

void DBusServer::onBusAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name)
{
    WALLBOX_LOG(LOG_INFO, "DBus %s acquired - registering objects", name.c_str());
    if (!registerObjects(connection)) {
        WALLBOX_LOG(LOG_ERR, "Failed to register objects - quit");
        mainLoop_->quit();
    }
}

void DBusServer::onNameAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name)
{
    WALLBOX_LOG(LOG_INFO, "DBus name %s acquired", name.c_str());
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(registrationMutex_);
        registered = !registrations_.empty();
    }
    // Got back after a loss: serve again.
    if (!registered && connection && !registerObjects(connection))
        WALLBOX_LOG(LOG_ERR, "Failed to register objects");
}

void DBusServer::onNameLost(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name)
{
    WALLBOX_LOG(LOG_ERR, "DBus name %s lost", name.c_str());
    if (connection)
        unregisterObjects();
}

Interface& DBusServer::findInterface(const std::string& objectPath, const std::string& interfaceName) const
{
    const auto object = objects_.find(objectPath);
    if (object == objects_.end())
        throw makeUnknownObjectError(objectPath);
    for (auto* interface : object->second)
        if (interface->getName() == interfaceName)
            return *interface;
    throw makeUnknownInterfaceError(interfaceName);
}

void DBusServer::onMethodCall(const Glib::RefPtr<Gio::DBus::Connection>& /*connection*/, const Glib::ustring& sender,
                              const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                              const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters,
                              const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation)
{
    Interface* interface = nullptr;
    try {
        interface = &findInterface(objectPath, interfaceName);
    } catch (const Gio::DBus::Error& e) {
        WALLBOX_LOG(LOG_ERR, "DBus method call failed: %s", e.what().c_str());
        invocation->return_error(e);
        return;
    }
    if (!interface->mayWaitForPeers()) {
        answer(invocation, [&] { return interface->onMethodCall(sender, objectPath, methodName, parameters); });
        return;
    }
    callWorker_.post(
        [interface, sender, objectPath, methodName, parameters, invocation] {
            answer(invocation, [&] { return interface->onMethodCall(sender, objectPath, methodName, parameters); });
        },
        [invocation] {
            invocation->return_error(Gio::DBus::Error(Gio::DBus::Error::FAILED, "quellan is stopping"));
        });
}

void DBusServer::onGetProperty(Glib::VariantBase& value, const Glib::RefPtr<Gio::DBus::Connection>& /*connection*/,
                               const Glib::ustring& sender, const Glib::ustring& objectPath,
                               const Glib::ustring& interfaceName, const Glib::ustring& propertyName)
{
    try {
        value = findInterface(objectPath, interfaceName).onGetProperty(sender, objectPath, propertyName);
    } catch (const Gio::DBus::Error& e) {
        WALLBOX_LOG(LOG_ERR, "DBus get-property failed: %s", e.what().c_str());
        throw;
    } catch (const std::exception& e) {
        WALLBOX_LOG(LOG_ERR, "DBus get-property failed: %s", e.what());
        throw Gio::DBus::Error(Gio::DBus::Error::FAILED, e.what());
    }
}

}  // namespace dbus
