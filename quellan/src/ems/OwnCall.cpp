#include "ems/OwnCall.hpp"

#include "framework/Logger.hpp"

#include <giomm/error.h>

namespace ems {

OwnCall::OwnCall(const PeerObject& object, std::string method, std::string peerName)
    : object_(object), method_(std::move(method)), peerName_(std::move(peerName))
{
}

Glib::VariantContainerBase OwnCall::call(const Glib::VariantContainerBase& parameters, const std::string& key,
                                         std::chrono::milliseconds timeout)
{
    if (!lane_) {
        WALLBOX_LOG(LOG_INFO, "Create new bus connection for %s", peerName_.c_str());
        lane_ = framework::dbus::PeerLane::of(object_.service);
    }
    framework::dbus::PeerLane::Call call;
    call.objectPath = object_.path;
    call.interfaceName = object_.interface;
    call.method = method_;
    call.parameters = parameters;
    call.kind = framework::dbus::PeerLane::Kind::Wish;
    call.key = key;
    call.timeout = timeout;
    overdue_ = false;
    try {
        return lane_->call(call);
    } catch (const Gio::Error& e) {
        overdue_ = e.code() == Gio::Error::TIMED_OUT;
        throw;
    }
}

bool OwnCall::reset()
{
    if (overdue_)
        return false;
    lane_.reset();
    return true;
}

}  // namespace ems
