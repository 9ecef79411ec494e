#pragma once

#include "framework/CallWorker.hpp"
#include "dbus/Interface.hpp"
#include "dbus/ProxyContainer.hpp"
#include "dbus/UnknownCallReplies.hpp"
#include "nmstate/QuellanState.hpp"

#include <filesystem>
#include <giomm/dbusconnection.h>
#include <giomm/dbusintrospection.h>
#include <glibmm/main.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dbus {

// quellan's D-Bus side. It owns the proxy container and the state object
// (every other component holds references to both), owns the bus name
// com.kovanta.quellan, serves /com/kovanta/Hems1/ModBus with
// com.kovanta.Config1 and com.kovanta.State2.Issues, has the container read
// the peers while it runs, follows morvend's Status and TransactionStatus
// of board 1, connector 1 (Status: refreshDlm; TransactionStatus 1:
// recalculateDlm; both no longer known because morvend left: refreshDlm)
// and the owner of lumend's name (ProfilesAtLumend::ownerChanged).
//
// Threads: run() runs the GLib main loop of the default main context; bus
// name events, lumend's new owners, the peers' reads and signals, property
// reads and Issues calls run there. Config1 calls run on the server's call
// worker, so a slow peer never holds the main loop.
class DBusServer {
public:
    // Creates the state object in `stateDirectory` (its database exception
    // ends the construction), the interfaces and the main loop (not
    // running) and requests the bus name. `peerReads`: the time-out and
    // back-off of the container's reads of the peers. Glib::Error when the
    // system bus cannot be reached.
    explicit DBusServer(const std::filesystem::path& stateDirectory,
                        framework::dbus::PeerReaderSettings peerReads = {});
    // As above in the process-wide nmstate::stateDirectory(), with the
    // reads' timings of framework::dbus::peerReadsFromEnvironment().
    DBusServer();
    // Unregisters the objects, releases the name, stops the call worker and
    // quits the loop. The thread that ran run() must have returned before
    // the server is destroyed.
    virtual ~DBusServer();
    DBusServer(const DBusServer&) = delete;
    DBusServer& operator=(const DBusServer&) = delete;

    // Runs the main loop on the calling thread until stop(), reading the
    // peers and following lumend's name meanwhile.
    void run();
    // Ends run() ("Exiting DBusServer ..."), also when called before run()
    // has started the loop; any thread.
    void stop();
    nmstate::QuellanState& getState() { return *state_; }
    ProxyContainer& getProxyContainer() { return proxies_; }

    // The introspection document of the served objects.
    const Glib::ustring& introspectionXml() const { return xml_; }

private:
    void connect();
    void onPeerChange(const ProxyContainer::Change& change);
    bool registerObjects(const Glib::RefPtr<Gio::DBus::Connection>& connection);
    void unregisterObjects();
    void onBusAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name);
    void onNameAcquired(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name);
    void onNameLost(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& name);
    void onMethodCall(const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& sender,
                      const Glib::ustring& objectPath, const Glib::ustring& interfaceName,
                      const Glib::ustring& methodName, const Glib::VariantContainerBase& parameters,
                      const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation);
    void onGetProperty(Glib::VariantBase& value, const Glib::RefPtr<Gio::DBus::Connection>& connection,
                       const Glib::ustring& sender, const Glib::ustring& objectPath,
                       const Glib::ustring& interfaceName, const Glib::ustring& propertyName);
    Interface& findInterface(const std::string& objectPath, const std::string& interfaceName) const;

    const framework::dbus::PeerReaderSettings peerReads_;
    ProxyContainer proxies_;
    std::unique_ptr<nmstate::QuellanState> state_;
    std::map<std::string, std::unique_ptr<Interface>> interfaces_;  // by interface name
    std::map<std::string, std::vector<Interface*>> objects_;        // path -> interfaces in order
    Glib::ustring xml_;
    Glib::RefPtr<Gio::DBus::NodeInfo> nodeInfo_;
    std::unique_ptr<Gio::DBus::InterfaceVTable> vtable_;
    Glib::RefPtr<Glib::MainLoop> mainLoop_;
    guint ownerId_ = 0;
    std::mutex registrationMutex_;  // guards connection_, registrations_ and filter_
    Glib::RefPtr<Gio::DBus::Connection> connection_;
    std::vector<guint> registrations_;
    std::unique_ptr<UnknownCallReplies> filter_;  // installed with the first registration
    framework::CallWorker callWorker_;
};

}  // namespace dbus
