#include "dbus/GatewardenProxy.hpp"

#include "dbus/ExceptionText.hpp"
#include "dbus/PeerProxy.hpp"
#include "dbus/VariantText.hpp"

#include "framework/Logger.hpp"

#include <giomm/dbusconnection.h>
#include <giomm/init.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace dbus {

namespace {

const Glib::ustring gatewardenName = "com.kovanta.gatewarden";
const Glib::ustring authorizationState2 = "com.kovanta.Authorization2.State";
// gatewarden answers a read on its main loop, without waiting for anything.
constexpr int readTimeout_ms = 5000;

}  // namespace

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

void GatewardenProxy::withdrawEarlierAuthorisation(
    unsigned board, const std::function<bool(const Charging::GatewardenAuthorisation&)>& wanted)
{
    try {
        Gio::init();
        const std::string path = "/com/kovanta/Gatewarden2/PowerBoards/" + std::to_string(board);
        const auto connection = Gio::DBus::Connection::get_sync(Gio::DBus::BUS_TYPE_SYSTEM);
        const Glib::VariantContainerBase reply = connection->call_sync(
            path, "org.freedesktop.DBus.Properties", "GetAll",
            Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(authorizationState2)),
            gatewardenName, readTimeout_ms);
        Glib::Variant<std::map<Glib::ustring, Glib::VariantBase>> all;
        reply.get_child(all, 0);
        const auto values = all.get();
        const auto status = values.find("ChargingAuthStatus");
        const auto tag = values.find("AuthorizedTag");
        const std::optional<Charging::AuthorizedTag> tagNow =
            authorizedTag(tag == values.end() ? Glib::VariantBase() : tag->second);
        if (status == values.end() || !hasType(status->second, "u") || !tagNow)
            throw std::runtime_error("gatewarden's " + path + " holds no ChargingAuthStatus and AuthorizedTag");
        const auto authorised = Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(status->second).get();
        if (!wanted(Charging::GatewardenAuthorisation{authorised, *tagNow})) {
            WALLBOX_LOG(LOG_DEBUG, "gatewarden's authorisation is %u with a tag of type %u now: nothing to withdraw",
                        authorised, tagNow->type);
            return;
        }
        callMethod("RemoteDeauthorization");
    } catch (...) {
        WALLBOX_LOG(LOG_WARNING, "Withdrawing gatewarden's authorisation failed: %s", currentExceptionText().c_str());
    }
}

Glib::VariantContainerBase GatewardenProxy::callMethod(const Glib::ustring& method,
                                                       const Glib::VariantContainerBase& parameters)
{
    const auto proxy =
        createPeerProxy("com.kovanta.gatewarden", "/com/kovanta/Gatewarden1", "com.kovanta.Authorization1.Management");
    WALLBOX_LOG(LOG_DEBUG, "Calling Method: %s.%s (%s): parameters: %s", proxy->get_interface_name().c_str(),
                 method.c_str(), proxy->get_object_path().c_str(), printedParameters(parameters).c_str());
    const Glib::VariantContainerBase result = proxy->call_sync(method, parameters);
    WALLBOX_LOG(LOG_DEBUG, "Method returned: %s", printedParameters(result).c_str());
    return result;
}

}  // namespace dbus
