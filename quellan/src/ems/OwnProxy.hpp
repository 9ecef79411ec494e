#pragma once

#include "ems/PeerAccess.hpp"
#include "ems/PeerObjects.hpp"
#include "modbussrv/Exception.hpp"
#include "framework/Logger.hpp"

#include <giomm/dbusproxy.h>
#include <glibmm/error.h>

#include <string>

namespace ems {

// A register's own proxy for one peer object: empty at construction, made
// on first use on the system bus, kept until the register goes or a failure
// to obtain it empties the handle (the next use makes it again). The proxy
// keeps its property cache current from the peer's signals and reloads it
// when the peer returns to the bus, so a peer that left and came back needs
// no new proxy.
//
// Used only by the thread of the Modbus server loop; no lock.
class OwnProxy {
public:
    // `peerName` names the peer in the creation log line ("tessard").
    OwnProxy(const PeerObject& object, std::string peerName, ProxyUse use = ProxyUse::Properties);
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

    // getProperty<T>(get(), property). A Glib::Error while obtaining the
    // proxy logs "Reset proxy due to Error: %s" (priority 4), empties the
    // handle and becomes ServerFailureException "DBus error by getting " +
    // property + ":" + text; getProperty's own failures pass unchanged.
    template <typename T>
    T readProperty(const std::string& property)
    {
        Glib::RefPtr<Gio::DBus::Proxy> proxy;
        try {
            proxy = get();
        } catch (const Glib::Error& e) {
            WALLBOX_LOG(LOG_WARNING, "Reset proxy due to Error: %s", e.what().c_str());
            reset();
            throw modbussrv::ServerFailureException("DBus error by getting " + property + ":" + e.what().raw());
        }
        return getProperty<T>(proxy, property);
    }

private:
    const PeerObject object_;
    const std::string peerName_;
    const ProxyUse use_;
    Glib::RefPtr<Gio::DBus::Proxy> proxy_;
};

}  // namespace ems
