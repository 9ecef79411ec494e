#include "ems/OwnProxy.hpp"

namespace ems {

OwnProxy::OwnProxy(const PeerObject& object, std::string peerName)
    : object_(object), peerName_(std::move(peerName))
{
}

Glib::RefPtr<Gio::DBus::Proxy> OwnProxy::get()
{
    if (!proxy_) {
        WALLBOX_LOG(LOG_INFO, "Create new bus connection for %s", peerName_.c_str());
        proxy_ = createCallProxy(object_);
    }
    return proxy_;
}

}  // namespace ems
