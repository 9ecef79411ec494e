#include "dbus/CallWithoutWaiting.hpp"

#include "framework/ExceptionText.hpp"
#include "framework/dbus/SystemBus.hpp"

#include <stdexcept>

namespace morvend::dbus {

namespace {

void fail(const std::function<void(const std::string&)>& failed, const std::string& why)
{
    // A GLib callback: nothing may leave it (glibmm would abort).
    try {
        failed(why);
    } catch (...) {
    }
}

}  // namespace

void callWithoutWaiting(const PeerCall& call, std::weak_ptr<const void> alive,
                        std::function<void(const Glib::VariantContainerBase&)> take,
                        std::function<void(const std::string&)> failed)
{
    Glib::RefPtr<Gio::DBus::Connection> connection;
    try {
        connection = framework::dbus::getSystemBusConnection();
    } catch (const Glib::Error& e) {
        fail(failed, e.what());
        return;
    }
    connection->call(
        call.objectPath, call.interfaceName, call.method, call.parameters,
        [alive = std::move(alive), connection, method = call.method, replyType = call.replyType,
         take = std::move(take), failed = std::move(failed)](Glib::RefPtr<Gio::AsyncResult>& result) {
            if (alive.expired())
                return;
            try {
                const Glib::VariantContainerBase reply = connection->call_finish(result);
                if (reply.get_type_string() != replyType)
                    throw std::runtime_error(method + " answered " + reply.get_type_string());
                take(reply);
            } catch (...) {
                fail(failed, framework::currentExceptionText());
            }
        },
        call.serviceName, static_cast<int>(call.timeout.count()));
}

}  // namespace morvend::dbus
