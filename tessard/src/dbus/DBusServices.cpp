/*
 * Serves a tree of objects on the system bus through one process-wide instance, which the static
 * GLib handlers reach by an atomic pointer. create() builds the interfaces, path table and
 * introspection document and asks for the name; objects are registered once run() turns the loop
 * and the bus-acquired handler fires. A method call is looked up by path, then by interface name,
 * and runs on the loop thread or on a worker. stop(), a lost name and a failed registration all
 * end the loop through finish(). destroy() comes last, after run() has returned.
 */
#include "dbus/DBusServices.hpp"

#include "dbus/Constants.hpp"
#include "dbus/ExceptionText.hpp"
#include "dbus/ObjectXml.hpp"
#include "dbus/VariantText.hpp"

#include <giomm/dbuserror.h>
#include <giomm/dbusownname.h>
#include <giomm/init.h>
#include <glibmm/error.h>
#include <glibmm/markup.h>
#include "framework/Logger.hpp"
#include "framework/dbus/BusRoundTrip.hpp"
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace dbus {

namespace {

// The server of the process: null before create and after destroy.
std::atomic<DBusServices*> instance{nullptr};
std::mutex createMutex;  // guards creating and destroying the instance

// The vtable that every registration shares.
const Gio::DBus::InterfaceVTable& sharedVTable()
{
    // Static because the registrations refer to the vtable for as long as they exist. It has no
    // slot for setting properties, so property writes do not reach an interface.
    static const Gio::DBus::InterfaceVTable vtable(sigc::ptr_fun(&DBusServices::onMethodCall),
                                                   sigc::ptr_fun(&DBusServices::onGetProperty));
    return vtable;
}

// The vtable of the Introspectable interface that each object carries.
const Gio::DBus::InterfaceVTable& introspectionVTable()
{
    static const Gio::DBus::InterfaceVTable vtable(sigc::ptr_fun(&DBusServices::onIntrospect));
    return vtable;
}

// Sends the reply or the error of a method call; on the loop thread.
void answer(const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation, const Glib::ustring& sender,
            const Glib::ustring& methodName, const CallWorkers::Outcome& outcome)
{
    // An error that carries a D-Bus name is sent under that name and logged as information; one
    // without a name is logged as an error and sent as the Glib error it is.
    if (outcome.error && !outcome.errorName.empty()) {
        WALLBOX_LOG(LOG_INFO, "%s: Call %s = %s", sender.c_str(), methodName.c_str(), outcome.error->what().c_str());
        invocation->return_dbus_error(outcome.errorName, outcome.error->what());
        return;
    }
    if (outcome.error) {
        WALLBOX_LOG(LOG_ERR, "DBus call failed: %s", outcome.error->what().c_str());
        invocation->return_error(*outcome.error);
        return;
    }
    WALLBOX_LOG(LOG_DEBUG, "%s: Call %s = %s", sender.c_str(), methodName.c_str(), printedParameters(outcome.reply).c_str());
    invocation->return_value(outcome.reply);
}

gboolean quitLoop(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    // Makes the source run once; removing it also drops the loop reference it holds.
    return G_SOURCE_REMOVE;
}

}  // namespace

// The members are initialised in the order they are declared, and each step needs the one before:
// the layout comes from the connector counts, the table from layout and interfaces, the XML from
// the table. For example, {1} stands for one board with one connector.
DBusServices::DBusServices(const Dependencies& dependencies, std::vector<unsigned> connectorsPerBoard)
    : connectorsPerBoard_(std::move(connectorsPerBoard)),
      interfaces_(createInterfaces(dependencies)),
      objects_(buildObjectTable(objectLayout(connectorsPerBoard_), interfaces_)),
      xml_(buildIntrospectionXml(objects_))
{
    // A parse error leaves the constructor before create() has stored the pointer, so a later
    // create() starts afresh.
    try {
        nodeInfo_ = Gio::DBus::NodeInfo::create_for_xml(xml_);
    } catch (const Glib::MarkupError& e) {
        WALLBOX_LOG(LOG_ERR, "Error during introspection xml parsing!");
        WALLBOX_LOG(LOG_ERR, "%s", e.what().c_str());
        throw;
    }
    // Created without a context of its own, so it uses the default one. It must exist before the
    // workers, which are given its context.
    mainLoop_ = Glib::MainLoop::create();
    // The round trip on the connection that receives the calls: GIO's shared
    // system-bus connection, on which the name is owned.
    workers_ = std::make_unique<CallWorkers>(
        mainLoop_->get_context(), [roundTrip = framework::dbus::BusRoundTrip()](std::function<void()> then) {
            roundTrip.afterCallsReceived(std::move(then));
        });
}

// Does none of the ordered teardown itself; destroy() has to carry that out before it deletes the
// object.
DBusServices::~DBusServices() = default;

DBusServices* DBusServices::create(const Dependencies& dependencies, std::vector<unsigned> connectorsPerBoard)
{
    std::lock_guard<std::mutex> lock(createMutex);
    DBusServices* services = instance.load();
    if (!services) {
        // Must come before the constructor, which already uses giomm types.
        Gio::init();
        services = new DBusServices(dependencies, std::move(connectorsPerBoard));
        // Published before the name is requested, because the handlers find the server only
        // through this pointer.
        instance.store(services);
        services->requestName();
    }
    WALLBOX_LOG(LOG_DEBUG, "Owned DBus ID: %d", static_cast<int>(services->ownerId_));
    return services;
}

void DBusServices::requestName()
{
    try {
        // Fetched before own_name so that exit-on-close is already off on the shared connection
        // when the name is requested on it.
        connection_ = Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM);
        connection_->set_exit_on_close(false);
    } catch (const Glib::Error& e) {
        // own_name reports the missing bus through the name-lost handler.
        WALLBOX_LOG(LOG_ERR, "Failed to connect to the system bus: %s", e.what().c_str());
    }
    // Returns without waiting for the name. The three handlers are called from the main context,
    // so nothing is registered until the loop runs.
    ownerId_ = Gio::DBus::own_name(Gio::DBus::BUS_TYPE_SYSTEM, names::busName,
                                   sigc::mem_fun(*this, &DBusServices::onBusAcquired),
                                   sigc::mem_fun(*this, &DBusServices::onNameAcquired),
                                   sigc::mem_fun(*this, &DBusServices::onNameLost));
    if (ownerId_ == 0)
        WALLBOX_LOG(LOG_CRIT, "Failed to own bus name for %s", names::busName.c_str());
}

DBusServices::Outcome DBusServices::run()
{
    WALLBOX_LOG(LOG_DEBUG, "Start of DBus communication");
    // Covers a stop made before this point, where outcome_ is still Stopped unless another cause
    // was recorded first. A stop that arrives after the check is caught by the idle source that
    // finish() attaches.
    if (stopRequested_) {
        WALLBOX_LOG(LOG_DEBUG, "Stop requested before the main loop ran");
        return outcome_;
    }
    // The loop gets its own thread, but the caller waits for it in join(), so run() blocks until
    // the loop has quit.
    std::thread loop([this] { mainLoop_->run(); });
    WALLBOX_LOG(LOG_DEBUG, "Started DBus communication");
    loop.join();
    return outcome_;
}

void DBusServices::deliverInOrder(std::function<void()> work)
{
    workers_->deliverInOrder(std::move(work));
}

void DBusServices::stop()
{
    DBusServices* services = instance.load();
    if (!services) {
        WALLBOX_LOG(LOG_DEBUG, "Mainloop not running ...");
        return;
    }
    WALLBOX_LOG(LOG_DEBUG, "Stopping dbus mainloop ...");
    // Set before finish() so that a run() called later returns without starting the loop.
    services->stopRequested_ = true;
    services->finish(Outcome::Stopped);
}

// Records why the loop ends and makes it quit, whether or not it is running yet. It may be called
// from the loop thread or from another one, and more than once.
void DBusServices::finish(Outcome outcome)
{
    static_assert(std::atomic<Outcome>::is_always_lock_free);
    // The first cause is the one run() reports.
    if (!outcomeSet_.exchange(true))
        outcome_ = outcome;
    mainLoop_->quit();
    // A quit before the loop runs is forgotten once it starts: an idle source
    // on the loop's context repeats the quit at its first iteration.
    GMainLoop* loop = g_main_loop_ref(mainLoop_->gobj());
    GSource* idle = g_idle_source_new();
    // The source takes over the loop reference made above and releases it when it is destroyed, so
    // the loop outlives a quit that is still pending.
    g_source_set_callback(idle, &quitLoop, loop, reinterpret_cast<GDestroyNotify>(&g_main_loop_unref));
    g_source_attach(idle, g_main_loop_get_context(loop));
    // Attaching gave the context its own reference; this drops the local one.
    g_source_unref(idle);
}

// Takes the server down from the outside in: first the name and the registrations, so that no new
// calls arrive, then the workers, then the interfaces, and the server itself last.
void DBusServices::destroy(DBusServices* services)
{
    if (!services)
        return;
    std::lock_guard<std::mutex> lock(createMutex);
    if (services->ownerId_ != 0) {
        WALLBOX_LOG(LOG_DEBUG, "Releasing owned DBus ID %d", static_cast<int>(services->ownerId_));
        Gio::DBus::unown_name(services->ownerId_);
        services->ownerId_ = 0;
    }
    services->unregisterObjects();
    // Has to come before the interfaces are cleared, because queued and running calls hold plain
    // Interface pointers.
    services->workers_->stop();
    // The interfaces take their callbacks back from the core before the
    // server's other parts go.
    services->objects_.clear();
    services->interfaces_.clear();
    // A local copy is needed because compare_exchange overwrites it on a mismatch. The global
    // pointer is cleared only if it still names this server.
    DBusServices* expected = services;
    instance.compare_exchange_strong(expected, nullptr);
    delete services;
}

// GDBus calls this before it requests the name, so the objects are in place by the time peers can
// see the name.
void DBusServices::onBusAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name)
{
    WALLBOX_LOG(LOG_INFO, "Bus name '%s' acquired", name.c_str());
    // Must be set before registering: the rollback in registerObjects() unregisters through
    // connection_. It also supplies the connection when the synchronous attempt in requestName()
    // failed.
    connection_ = connection;
    registerObjects(connection);
}

void DBusServices::onNameAcquired(const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& name)
{
    WALLBOX_LOG(LOG_INFO, "Name '%s' acquired", name.c_str());
}

// A null connection means the bus could not be reached or has closed. There is then nothing to
// unregister from, and the ids are just forgotten.
void DBusServices::onNameLost(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name)
{
    if (connection)
        WALLBOX_LOG(LOG_CRIT, "Name '%s' lost", name.c_str());
    else
        WALLBOX_LOG(LOG_CRIT, "Lost connection");
    for (guint id : registrationIds_) {
        WALLBOX_LOG(LOG_DEBUG, "unregister object %d", static_cast<int>(id));
        if (connection)
            connection->unregister_object(id);
    }
    // Cleared so that the later unregisterObjects() in destroy() does not release the same ids
    // again.
    registrationIds_.clear();
    finish(connection ? Outcome::NameLost : Outcome::ConnectionLost);
}

// Walks the child nodes of the parsed document and makes one registration for each pair of path
// and interface, plus one Introspectable per path. It is all or nothing: any failure undoes what
// was registered and ends the loop.
void DBusServices::registerObjects(const Glib::RefPtr<Gio::DBus::Connection>& connection)
{
    try {
        // Both this array and the interface arrays end with a null pointer and may themselves be
        // null when empty.
        GDBusNodeInfo** nodes = nodeInfo_->gobj()->nodes;
        for (std::size_t n = 0; nodes && nodes[n]; ++n) {
            const char* path = nodes[n]->path;
            WALLBOX_LOG(LOG_DEBUG, "%s:", path);
            GDBusInterfaceInfo** interfaces = nodes[n]->interfaces;
            for (std::size_t i = 0; interfaces && interfaces[i]; ++i) {
                // The true makes the wrapper take its own reference, because the structure belongs
                // to nodeInfo_.
                const guint id = connection->register_object(path, Glib::wrap(interfaces[i], true), sharedVTable());
                if (id == 0)
                    throw Gio::DBus::Error(Gio::DBus::Error::FAILED,
                                           Glib::ustring("Failed to registering interface ") + interfaces[i]->name);
                WALLBOX_LOG(LOG_DEBUG, "  %s", interfaces[i]->name);
                // Stored at once, so that a failure at a later interface can still undo this one.
                registrationIds_.push_back(id);
            }
            // Introspect answered in attach order (GDBus's own answer is not).
            registrationIds_.push_back(
                connection->register_object(path, introspectableInterfaceInfo(), introspectionVTable()));
            WALLBOX_LOG(LOG_DEBUG, "%s", "");
        }
    } catch (...) {
        // Serving part of the tree would look healthy to peers while some of
        // its objects are missing: give up instead, so start-up can fail.
        WALLBOX_LOG(LOG_CRIT, "Failed to register objects: %s", currentExceptionText().c_str());
        unregisterObjects();
        finish(Outcome::RegistrationFailed);
        return;
    }
    WALLBOX_LOG(LOG_INFO, "Registered objects");
}

void DBusServices::unregisterObjects()
{
    if (connection_) {
        for (guint id : registrationIds_)
            connection_->unregister_object(id);
    }
    registrationIds_.clear();
}

// Runs the function synchronously on the first interface whose name matches, so whatever it throws
// reaches the caller of this method. The path is checked first: a call with both path and
// interface unknown is reported as an unknown object.
void DBusServices::dispatchToInterface(const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                       const std::function<void(Interface*)>& function) const
{
    const auto object = objects_.find(objectPath.raw());
    if (object == objects_.end())
        throw Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_OBJECT, "object path " + objectPath + " unknown");
    const std::vector<Interface*> attached = object->second;
    for (Interface* interface : attached) {
        if (interface->getName() == interfaceName) {
            function(interface);
            return;
        }
    }
    throw Gio::DBus::Error(Gio::DBus::Error::UNKNOWN_INTERFACE, "interface " + interfaceName + " unknown");
}

// Runs on the loop thread. The call is answered exactly once: here when it ran on the loop or
// failed before being handed over, otherwise by the reply function that deferCall() gave to the
// worker.
void DBusServices::onMethodCall(const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring& sender,
                                const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                                const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters,
                                const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation)
{
    WALLBOX_LOG(LOG_DEBUG, "%s: Call %s '%s.%s': %s", sender.c_str(), objectPath.c_str(), interfaceName.c_str(),
                 methodName.c_str(), printedParameters(parameters).c_str());
    // Whatever a handler throws, the caller gets an answer and the loop goes
    // on: nothing may leave through the GLib callback.
    bool deferred = false;
    const CallWorkers::Outcome outcome = CallWorkers::run([&] {
        DBusServices* services = instance.load();
        if (!services)
            throw Gio::DBus::Error(Gio::DBus::Error::FAILED, "service not running");
        Glib::VariantContainerBase reply;
        services->dispatchToInterface(objectPath, interfaceName, [&](Interface* interface) {
            // If deferCall() throws, the assignment does not happen and deferred stays false, so
            // the error is answered below.
            deferred = services->deferCall(interface, sender, objectPath, methodName, parameters, invocation);
            if (!deferred)
                reply = interface->onMethodCall(sender, objectPath, methodName, parameters);
        });
        return reply;
    });
    // A deferred call has left reply empty, and its invocation must not be answered a second time.
    if (!deferred)
        answer(invocation, sender, methodName, outcome);
}

bool DBusServices::deferCall(Interface* interface, const Glib::ustring& sender, const Glib::ustring& objectPath,
                             const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters,
                             const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation)
{
    // Decided per method: Config1, for instance, returns Serial for SetConfiguration and OnLoop
    // for GetConfiguration, which keeps the latter on the loop thread.
    const Interface::Execution execution = interface->executionOf(methodName, parameters);
    if (execution == Interface::Execution::OnLoop)
        return false;
    // The interface object lives until destroy, which waits for the workers.
    auto call = [=] { return interface->onMethodCall(sender, objectPath, methodName, parameters); };
    auto reply = [=](const CallWorkers::Outcome& outcome) { answer(invocation, sender, methodName, outcome); };
    // Serial calls go through the shared queue in order. wishOf() is asked here, on the loop
    // thread, before the call is queued.
    if (execution == Interface::Execution::Serial)
        workers_->runInOrder(call, reply, interface->wishOf(objectPath, methodName, parameters));
    else
        workers_->runAlone(call, reply);
    return true;
}

// Answers from the parsed document alone, on the loop thread, without asking an interface object.
// Any failure is sent back as FAILED with its text.
void DBusServices::onIntrospect(const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&,
                                const Glib::ustring& objectPath, const Glib::ustring&, const Glib::ustring&,
                                const Glib::VariantContainerBase&,
                                const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation)
{
    try {
        DBusServices* services = instance.load();
        if (!services)
            throw Gio::DBus::Error(Gio::DBus::Error::FAILED, "service not running");
        const Glib::ustring xml = introspectObject(services->nodeInfo_, objectPath.raw());
        invocation->return_value(
            Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(xml)));
    } catch (...) {
        const std::string text = currentExceptionText();
        WALLBOX_LOG(LOG_ERR, "DBus call failed: %s", text.c_str());
        invocation->return_error(Gio::DBus::Error(Gio::DBus::Error::FAILED, text));
    }
}

// Property reads run on the loop thread; executionOf() is not consulted for them, so a slow getter
// holds up the other calls.
void DBusServices::onGetProperty(Glib::VariantBase& property, const Glib::RefPtr<Gio::DBus::Connection>&,
                                 const Glib::ustring& sender, const Glib::ustring& objectPath,
                                 const Glib::ustring& interfaceName, const Glib::ustring& propertyName)
{
    WALLBOX_LOG(LOG_DEBUG, "%s: Get %s '%s.%s'", sender.c_str(), objectPath.c_str(), interfaceName.c_str(),
                 propertyName.c_str());
    try {
        DBusServices* services = instance.load();
        if (!services)
            throw Gio::DBus::Error(Gio::DBus::Error::FAILED, "service not running");
        services->dispatchToInterface(objectPath, interfaceName, [&](Interface* interface) {
            Glib::VariantBase value = interface->onGetProperty(property, sender, objectPath, propertyName);
            // An empty value is turned into an error here, before it can be assigned to the result
            // or printed.
            if (!value.gobj())
                throw Gio::DBus::Error(Gio::DBus::Error::FAILED, "property " + propertyName + " has no value");
            property = value;
            WALLBOX_LOG(LOG_DEBUG, "%s: Get %s = %s", sender.c_str(), propertyName.c_str(), printedParameters(property).c_str());
        });
    } catch (const Gio::DBus::Error& e) {
        WALLBOX_LOG(LOG_ERR, "DBus call failed: %s", e.what().c_str());
        throw;
    } catch (...) {
        const std::string text = currentExceptionText();
        WALLBOX_LOG(LOG_ERR, "DBus call failed: %s", text.c_str());
        throw Gio::DBus::Error(Gio::DBus::Error::FAILED, text);
    }
}

}  // namespace dbus
