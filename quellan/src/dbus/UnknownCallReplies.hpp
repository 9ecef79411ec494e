#pragma once

#include <gio/gio.h>
#include <giomm/dbusconnection.h>
#include <map>
#include <set>
#include <string>

namespace dbus {

// Answers the calls that GDBus would answer with its own texts, before
// GDBus sees them, with quellan's errors (DBusErrors.hpp):
//   - any call on a path that is not served (property access included),
//     except Introspectable and Peer: UnknownObject "Object<path>unknown";
//   - on a served path, a method its interface does not declare:
//     UnknownMethod "Method<name>unknown";
//   - on a served path, an interface it does not serve (other than the
//     standard Properties, Introspectable and Peer): UnknownInterface
//     "Interface<name>unknown";
//   - Properties.Get of a served interface's property that it does not
//     declare: UnknownProperty "Property<name>unknown".
// Everything else passes to GDBus unchanged.
//
// It is a message filter of the connection: it runs on GDBus's worker
// thread for every incoming message and only reads its own constant table.
class UnknownCallReplies {
public:
    // path -> interface -> (methods, properties) that are served.
    struct Members {
        std::set<std::string> methods;
        std::set<std::string> properties;
    };
    using Table = std::map<std::string, std::map<std::string, Members>>;

    // Installs the filter on `connection`.
    UnknownCallReplies(const Glib::RefPtr<Gio::DBus::Connection>& connection, Table served);
    // Removes it.
    ~UnknownCallReplies();
    UnknownCallReplies(const UnknownCallReplies&) = delete;
    UnknownCallReplies& operator=(const UnknownCallReplies&) = delete;

    // The error (name, text) for a method call, or an empty name to let it
    // pass. Public for tests.
    static std::pair<std::string, std::string> errorFor(const Table& served, const std::string& path,
                                                        const std::string& interface, const std::string& member,
                                                        GVariant* body);

private:
    static GDBusMessage* filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                gpointer data);

    Glib::RefPtr<Gio::DBus::Connection> connection_;
    guint id_ = 0;
};

}  // namespace dbus
