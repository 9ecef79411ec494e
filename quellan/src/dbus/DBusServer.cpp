/*
 * Puts quellan on the system bus and carries calls, property reads and peer changes between the
 * bus and the state object. The constructor builds the interfaces, joins their XML into one
 * document and requests the bus name; registration later walks the parsed document, so an
 * interface is served only if its XML is part of it. The bus handlers run from the main loop and
 * therefore need run(). A call is looked up by path and interface, then answered at once or on the
 * worker. Changes at morvend go the other way and make load management decide again.
 */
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

#include <optional>

namespace dbus {

namespace {

// Answers `invocation` with what `call` returns or throws.
template <typename Call>
void answer(const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation, Call&& call) noexcept
{
    // The call runs before return_value gets its result, so a throw from it leaves the invocation
    // unanswered and one handler below gives the reply. Gio::DBus::Error has to stand first
    // because it derives from Glib::Error: in the other order its own code would be lost and the
    // client would see FAILED.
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

DBusServer::DBusServer() : DBusServer(nmstate::stateDirectory(), framework::dbus::peerReadsFromEnvironment()) {}

DBusServer::DBusServer(const std::filesystem::path& stateDirectory, framework::dbus::PeerReaderSettings peerReads)
    : peerReads_(std::move(peerReads))
{
    Gio::init();
    // The process's system-bus connection, anew when the one before was
    // closed, before own_name takes GIO's: both are the same one.
    proxies_.connection();
    state_ = std::make_unique<nmstate::QuellanState>(proxies_, stateDirectory);
    WALLBOX_LOG(LOG_DEBUG, "Create DBusServer");

    // interfaces_ owns the objects, objects_ holds plain pointers to them. Neither map changes
    // after construction, which is why findInterface reads them without a lock.
    auto* config = interfaces_.emplace(peers::config1Interface, std::make_unique<Config1>(*state_)).first->second.get();
    auto* issues = interfaces_.emplace(peers::issuesInterface, std::make_unique<Issues>(*state_)).first->second.get();
    objects_[peers::quellanObject] = {config, issues};

    // The outer node has no name and holds one child node for each served path; registerObjects
    // walks these children.
    xml_ = "<node>\n";
    for (const auto& [path, list] : objects_) {
        xml_ += "<node name='" + path + "'>\n";
        for (const auto* interface : list)
            xml_ += interface->getXml();
        xml_ += "</node>\n";
    }
    xml_ += "</node>";
    // A document that does not parse leaves nodeInfo_ null: connect() is then skipped, the name is
    // not requested and ownerId_ stays 0.
    try {
        nodeInfo_ = Gio::DBus::NodeInfo::create_for_xml(xml_);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Failed to parse XML configuration: %s", e.what().c_str());
    }
    // giomm keeps a pointer to this table with each registration, so it has to live until
    // unregisterObjects has run.
    vtable_ = std::make_unique<Gio::DBus::InterfaceVTable>(sigc::mem_fun(*this, &DBusServer::onMethodCall),
                                                           sigc::mem_fun(*this, &DBusServer::onGetProperty));
    // Has to exist before connect(), since onBusAcquired quits it when the registration fails.
    mainLoop_ = Glib::MainLoop::create();
    if (nodeInfo_)
        connect();
}

// Calls from the bus are cut off first, then the worker is stopped, because its jobs hold plain
// pointers to the interfaces. The members follow in reverse order of declaration: interfaces_
// before the state_ they refer to, and state_ before proxies_. Reordering them in the class would
// break this.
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
    // Made and destroyed on this thread, whose loop runs their reads and
    // reports.
    std::unique_ptr<ProxyContainer::Following> peers;
    // A failure costs only the following of the peers: the pointer stays null and the loop below
    // still serves calls.
    try {
        peers = proxies_.follow([this](const ProxyContainer::Change& change) { onPeerChange(change); }, peerReads_);
    } catch (const Glib::Error& e) {
        WALLBOX_LOG(LOG_ERR, "Cannot read the peers: %s", e.what().c_str());
    }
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
    // The source takes over the reference to the loop and gives it back through g_main_loop_unref
    // when it is destroyed, so the loop is still there when the callback runs.
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        loop, reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
    g_source_attach(source, g_main_loop_get_context(loop));
    g_source_unref(source);
    // Ends a loop that is already running without waiting for the idle source. Alone it would not
    // be enough: GLib's run sets the running flag anew, so a quit that came before it is
    // forgotten.
    mainLoop_->quit();
}

void DBusServer::connect()
{
    // This only starts the request; the outcome comes later through the three handlers, from the
    // main context.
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

// morvend's Status of board 1, connector 1 changed: load management looks
// again at whether charging runs; a transaction that starts asks for a
// recalculation. morvend left the bus: its state is not known until a new
// owner gives it, and load management decides again (it counts what it
// cannot read as charging). A new owner's values come as changes once read.
void DBusServer::onPeerChange(const ProxyContainer::Change& change)
{
    if (change.service != peers::morvend || change.objectPath != peers::morvendConnector ||
        change.interface != peers::morvendChargingInterface)
        return;
    if (change.gone) {
        WALLBOX_LOG(LOG_INFO, "morvend's charging state is no longer known");
        state_->refreshDlm();
        return;
    }
    const auto uint32Of = [&change](const char* name) -> std::optional<guint32> {
        const auto value = change.changed.find(name);
        if (value == change.changed.end())
            return std::nullopt;
        return Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value->second).get();
    };
    if (const auto status = uint32Of("Status")) {
        WALLBOX_LOG(LOG_INFO, "Status changed to %u", *status);
        state_->refreshDlm();
    }
    // Checked independently of Status: a change with Status and TransactionStatus 1 first
    // refreshes and then recalculates, while TransactionStatus 0 alone is just logged.
    if (const auto transaction = uint32Of("TransactionStatus")) {
        WALLBOX_LOG(LOG_INFO, "TransactionStatus changed to %u", *transaction);
        if (*transaction == 1)
            state_->recalculateDlm();
    }
}

// Registers the interfaces one by one and keeps their ids. The first failure ends it with false;
// ids gained before that stay in registrations_, where unregisterObjects finds them.
bool DBusServer::registerObjects(const Glib::RefPtr<Gio::DBus::Connection>& connection)
{
    std::lock_guard<std::mutex> lock(registrationMutex_);
    connection_ = connection;
    UnknownCallReplies::Table served;
    const GDBusNodeInfo* root = nodeInfo_->gobj();
    // GIO's arrays end with a null pointer and may be null themselves when there is nothing to
    // list, hence both tests here and in the loops below.
    for (GDBusNodeInfo** node = root->nodes; node && *node; ++node) {
        const std::string path = (*node)->path;
        for (GDBusInterfaceInfo** info = (*node)->interfaces; info && *info; ++info) {
            WALLBOX_LOG(LOG_DEBUG, "Registering DBus object %s and interface %s ...", path.c_str(), (*info)->name);
            guint id = 0;
            try {
                // With true the wrapper takes its own reference, because nodeInfo_ goes on owning
                // the info.
                id = connection->register_object(path, Glib::wrap(*info, true), *vtable_);
            } catch (const Glib::Error& e) {
                WALLBOX_LOG(LOG_ERR, "Failed to register object %s and interface %s: %s", path.c_str(), (*info)->name,
                     e.what().c_str());
            }
            // id is still 0 after a throw, so this check covers both ways of failing.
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
    // Made once and kept when the name is lost; a later registration builds the table from the
    // same nodeInfo_ and drops it.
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
    // An empty list is the sign for "not registered": onNameAcquired goes by it, and a second call
    // of this method finds nothing to remove.
    registrations_.clear();
}

void DBusServer::onBusAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name)
{
    WALLBOX_LOG(LOG_INFO, "DBus %s acquired - registering objects", name.c_str());
    // GIO reports the connection before it asks for the name, so the objects are in place when
    // clients first see quellan's name.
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
        // The lock ends with this block because registerObjects takes the same non-recursive
        // mutex; holding it on would deadlock. At a normal start onBusAcquired has left two ids,
        // so nothing is done; after a loss the list is empty and both interfaces are registered
        // again.
        std::lock_guard<std::mutex> lock(registrationMutex_);
        registered = !registrations_.empty();
    }
    // Got back after a loss: serve again.
    if (!registered && connection && !registerObjects(connection))
        WALLBOX_LOG(LOG_ERR, "Failed to register objects");
}

void DBusServer::onNameLost(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name)
{
    // The loop keeps running, so quellan can serve again once the name returns. GIO passes a null
    // connection when the bus itself is unreachable or closed.
    WALLBOX_LOG(LOG_ERR, "DBus name %s lost", name.c_str());
    if (connection)
        unregisterObjects();
}

// The path is checked first: a wrong path gives the unknown-object error whatever the interface
// name is.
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
    // The job runs after this handler has returned, so it captures copies of its arguments. Only
    // interface is a plain pointer; it holds because the destructor stops the worker before
    // interfaces_ goes.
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
    // giomm hands a thrown Glib::Error to the caller as the error reply, so a std::exception is
    // turned into a Gio::DBus::Error first.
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
