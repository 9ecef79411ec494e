#pragma once

#include "ems/PeerAccess.hpp"
#include "ems/PeerObjects.hpp"
#include "framework/Logger.hpp"

#include <giomm/dbusproxy.h>

#include <string>

namespace ems {

// A register's own call-only proxy for one peer object (lumend's station
// object for CurrentLimit): empty at construction, made on first use on the
// system bus without loading properties, kept until the register goes or a
// failed call empties the handle (the next use makes it again).
//
// Used only by the thread of the Modbus server loop; no lock.
class OwnProxy {
public:
    // `peerName` names the peer in the creation log line ("lumend").
    OwnProxy(const PeerObject& object, std::string peerName);
    ~OwnProxy() = default;
    OwnProxy(const OwnProxy&) = delete;
    OwnProxy& operator=(const OwnProxy&) = delete;

    // The proxy; made first when the handle is empty, logging "Create new bus
    // connection for <peer>" (priority 6). A Glib::Error of the creation
    // passes to the caller and leaves the handle empty.
    Glib::RefPtr<Gio::DBus::Proxy> get();

    // Empties the handle.
    void reset() { proxy_.reset(); }
    bool holdsProxy() const { return static_cast<bool>(proxy_); }

private:
    const PeerObject object_;
    const std::string peerName_;
    Glib::RefPtr<Gio::DBus::Proxy> proxy_;
};

}  // namespace ems
