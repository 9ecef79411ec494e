/*
 * Screens incoming D-Bus method calls against a table of served paths, interfaces and members. The
 * constructor moves the table to the heap and gives it to GDBus with the filter, so the object
 * itself keeps just the connection and the filter id. For an incoming call, filter() takes the
 * header fields and body, and errorFor() decides: an empty name sends the message on to GDBus,
 * otherwise the error goes back and the call ends here.
 */
#include "dbus/UnknownCallReplies.hpp"

#include "framework/Logger.hpp"
#include "framework/LoopHandOff.hpp"

namespace dbus {

namespace {

const char* const propertiesInterface = "org.freedesktop.DBus.Properties";

// No static object: the filter may still run on GDBus's thread while the
// process ends.
bool isStandardInterface(const std::string& interface)
{
    return interface == propertiesInterface || interface == "org.freedesktop.DBus.Introspectable" ||
           interface == "org.freedesktop.DBus.Peer";
}

void freeTable(gpointer data)
{
    framework::handoff::acquire(data);
    delete static_cast<UnknownCallReplies::Table*>(data);
}

}  // namespace

UnknownCallReplies::UnknownCallReplies(const Glib::RefPtr<Gio::DBus::Connection>& connection, Table served)
    : connection_(connection)
{
    // The filter reads the table on GDBus's worker thread.
    auto* table = new Table(std::move(served));
    // Must follow the filling of the table and precede the registration, since the filter can run
    // on the worker thread as soon as it is added.
    framework::handoff::release(table);
    id_ = g_dbus_connection_add_filter(connection_->gobj(), &UnknownCallReplies::filter, table, &freeTable);
}

UnknownCallReplies::~UnknownCallReplies()
{
    // The table is not deleted here: a filter call may still be running on the worker, so GDBus
    // frees it through freeTable.
    if (id_ != 0)
        g_dbus_connection_remove_filter(connection_->gobj(), id_);
}

std::pair<std::string, std::string> UnknownCallReplies::errorFor(const Table& served, const std::string& path,
                                                                 const std::string& interface,
                                                                 const std::string& member, GVariant* body)
{
    const auto object = served.find(path);
    if (object == served.end()) {
        // Introspection and Peer stay GDBus's on every path: the parents of
        // the served object list their children.
        if (interface != propertiesInterface && isStandardInterface(interface))
            return {};
        return {"org.freedesktop.DBus.Error.UnknownObject", "Object" + path + "unknown"};
    }
    // The type is checked before unpacking, as g_variant_get requires a matching format. A Get
    // with another body falls through and passes as a standard interface.
    if (interface == propertiesInterface && member == "Get" && body &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
        const gchar* propertyInterface = nullptr;
        const gchar* property = nullptr;
        // The & formats borrow the strings from body, so nothing is freed.
        g_variant_get(body, "(&s&s)", &propertyInterface, &property);
        const auto target = object->second.find(propertyInterface);
        if (target != object->second.end() && target->second.properties.count(property) == 0)
            return {"org.freedesktop.DBus.Error.UnknownProperty", std::string("Property") + property + "unknown"};
        return {};
    }
    // D-Bus lets a caller omit the interface; such a call passes even when no interface declares
    // the member.
    if (interface.empty() || isStandardInterface(interface))
        return {};
    const auto target = object->second.find(interface);
    if (target == object->second.end())
        return {"org.freedesktop.DBus.Error.UnknownInterface", "Interface" + interface + "unknown"};
    if (target->second.methods.count(member) == 0)
        return {"org.freedesktop.DBus.Error.UnknownMethod", "Method" + member + "unknown"};
    return {};
}

GDBusMessage* UnknownCallReplies::filter(GDBusConnection* connection, GDBusMessage* message, gboolean incoming,
                                         gpointer data)
{
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    const framework::handoff::Scope handedOver(data);  // also for the thread that frees the table
    const auto* served = static_cast<const Table*>(data);
    // Header fields can be null, from which a std::string must not be built.
    const char* path = g_dbus_message_get_path(message);
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const auto [name, text] = errorFor(*served, path ? path : "", interface ? interface : "",
                                       member ? member : "", g_dbus_message_get_body(message));
    if (name.empty())
        return message;
    WALLBOX_LOG(LOG_ERR, "DBus method call failed: %s", text.c_str());
    // A caller that wants no reply gets none, but its call is still dropped.
    if ((g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0) {
        GDBusMessage* reply = g_dbus_message_new_method_error_literal(message, name.c_str(), text.c_str());
        g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(reply);
    }
    // The filter owns the message it is given, so swallowing it means releasing it.
    g_object_unref(message);
    return nullptr;
}

}  // namespace dbus
