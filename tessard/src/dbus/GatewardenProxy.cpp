/*
 * Makes one blocking D-Bus call to a fixed peer, through a proxy obtained anew for each call.
 * remoteDeauthorization wraps callMethod and turns an exception into two log lines, while
 * callMethod itself lets exceptions through to its caller.
 */
#include "dbus/GatewardenProxy.hpp"

#include "dbus/ExceptionText.hpp"
#include "dbus/PeerProxy.hpp"
#include "dbus/VariantText.hpp"

#include "framework/Logger.hpp"


namespace dbus {

void GatewardenProxy::remoteDeauthorization()
{
    try {
        callMethod("RemoteDeauthorization");
    } catch (...) {
        // Whatever went wrong, the reboot that asked for this must go on.
        WALLBOX_LOG(LOG_ERR, "Caught exception while RemoteDeauthorization:");
        WALLBOX_LOG(LOG_ERR, "%s", currentExceptionText().c_str());
    }
}

Glib::VariantContainerBase GatewardenProxy::callMethod(const Glib::ustring& method,
                                                       const Glib::VariantContainerBase& parameters)
{
    const auto proxy =
        createPeerProxy("com.kovanta.gatewarden", "/com/kovanta/Gatewarden1", "com.kovanta.Authorization1.Management");
    WALLBOX_LOG(LOG_DEBUG, "Calling Method: %s.%s (%s): parameters: %s", proxy->get_interface_name().c_str(),
                 method.c_str(), proxy->get_object_path().c_str(), printedParameters(parameters).c_str());
    // Blocks this thread until the reply, an error or the timeout; an error leaves by exception,
    // so the reply is then not logged.
    const Glib::VariantContainerBase result = proxy->call_sync(method, parameters);
    WALLBOX_LOG(LOG_DEBUG, "Method returned: %s", printedParameters(result).c_str());
    return result;
}

}  // namespace dbus
