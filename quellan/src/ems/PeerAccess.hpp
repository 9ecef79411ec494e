#pragma once

// How the registers reach their peers: property reads from a proxy's
// property cache, proxies from the energy manager's proxy container, and
// proxies of their own made on the system bus. Every D-Bus failure becomes
// modbussrv::ServerFailureException (Modbus exception code 4).
//
// Called on the thread of the Modbus server loop, never on a GLib main-loop
// thread: the calls below block. A proxy's cache follows the main context
// that was thread-default where the proxy was made; in quellan that is the
// default context, run by the D-Bus thread, so the caches follow the peers'
// PropertiesChanged and owner changes while the server thread only reads
// them (GIO locks the cache).

#include "ems/PeerObjects.hpp"

#include <giomm/dbusproxy.h>
#include <glibmm/refptr.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace dbus {
class ProxyContainer;
}

namespace ems {

// The cached value of `name` as T: int32_t (D-Bus i), uint32_t (u),
// int64_t (x), std::string (s) or std::vector<int32_t> (ai, in D-Bus
// order). No D-Bus message is sent. Logs "Reading property: %s" (priority 6).
// ServerFailureException:
//   "Property cache not found: " + name   the peer is not on the bus, or
//                                          does not publish the property
//   "DBus error by reading property " + name + ": " + text
//                                          a GLib error, or a value of
//                                          another D-Bus type than T's
template <typename T>
T getProperty(const Glib::RefPtr<Gio::DBus::Proxy>& proxy, const std::string& name);

// The peer's current value of `name` as T (the types of getProperty),
// asked with one Properties.Get call that waits at most `timeout`: no proxy
// is made and no cache is read, so the value is never stale. Logs "Reading
// property: %s" (priority 6). ServerFailureException:
//   "Property cache not found: " + name   the peer is not on the bus, or
//                                          does not publish the property
//   failurePrefix + text                   any other D-Bus failure (a
//                                          refusal, no answer in time)
//   "DBus error by reading property " + name + ": " + text
//                                          a value of another type than T's
template <typename T>
T fetchProperty(const PeerObject& object, const std::string& name, std::chrono::milliseconds timeout,
                const std::string& failurePrefix);

// A new proxy for `object` on the system bus, made synchronously: without
// CallsOnly it waits for the initial load of the object's properties (a
// peer that is not on the bus gives a proxy with an empty cache). Glib::Error
// when the bus or the peer's activation fails.
enum class ProxyUse { Properties, CallsOnly };
Glib::RefPtr<Gio::DBus::Proxy> createProxy(const PeerObject& object, ProxyUse use = ProxyUse::Properties);

// The proxy container's proxy for `object` (cached there, or made now and
// kept until the mode loop's next refresh). A Glib::Error while it is made,
// or a container that holds no proxies yet, becomes ServerFailureException
// with failurePrefix + the error's text.
Glib::RefPtr<Gio::DBus::Proxy> containerProxy(dbus::ProxyContainer& proxies, const PeerObject& object,
                                              const std::string& failurePrefix);

// getProperty through containerProxy: the failure texts of both.
template <typename T>
T readContainerProperty(dbus::ProxyContainer& proxies, const PeerObject& object, const std::string& property,
                        const std::string& failurePrefix)
{
    return getProperty<T>(containerProxy(proxies, object, failurePrefix), property);
}

// ServerFailureException "<property> holds <n> elements, not element <index>"
// unless `values` has an element at `index`.
void requireElement(const std::vector<int32_t>& values, std::size_t index, const std::string& property);

}  // namespace ems
