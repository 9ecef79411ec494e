#include "ems/OwnCall.hpp"

#include "framework/Logger.hpp"

namespace ems {

OwnCall::OwnCall(const PeerObject& object, std::string method, std::string peerName)
    : object_(object), method_(std::move(method)), peerName_(std::move(peerName))
{
}

framework::dbus::CallInFlight& OwnCall::get()
{
    if (!call_) {
        WALLBOX_LOG(LOG_INFO, "Create new bus connection for %s", peerName_.c_str());
        call_ = std::make_unique<framework::dbus::CallInFlight>(
            framework::dbus::CallInFlight::Target{object_.service, object_.path, object_.interface, method_});
    }
    return *call_;
}

bool OwnCall::reset()
{
    if (call_ && call_->inFlight())
        return false;
    call_.reset();
    return true;
}

}  // namespace ems
