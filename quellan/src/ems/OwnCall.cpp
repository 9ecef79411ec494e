/*
 * Calls one peer method over a lane taken at first use; call() records in overdue_ whether it
 * timed out, and reset() goes by that.
 */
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
    // Cleared first, so an earlier time-out can't keep reset() from emptying the handle after a
    // later failure.
    overdue_ = false;
    try {
        using Kind = framework::dbus::PeerLane::Kind;
        return lane_->call({object_.path, object_.interface, method_, parameters, Kind::Wish, key, {}, timeout});
    } catch (const Gio::Error& e) {
        // Errors outside Gio::Error bypass this handler and leave the flag false.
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
