#pragma once

// How the registers reach their peers: the values the proxy container has
// read of them, properties asked at the moment (for values a peer does not
// announce), and call-only proxies of their own made on the system bus.
// Every D-Bus failure becomes modbussrv::ServerFailureException (Modbus
// exception code 4).
//
// Called on the thread of the Modbus server loop, never on a GLib main-loop
// thread: fetchProperty and the calls block, bounded by their time-outs.
// The container's values are read on quellan's D-Bus thread and only read
// here, at once.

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

// The peer's current value of `name` as T (the types of readProperty),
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

// The value of `property` of `object` as T: int32_t (D-Bus i), uint32_t (u),
// int64_t (x), std::string (s) or std::vector<int32_t> (ai, in D-Bus
// order), as the proxy container has read it of the peer's present owner.
// No D-Bus message is sent. Logs "Reading property: %s" (debug).
// ServerFailureException:
//   "Property cache not found: " + property   not read: the peer is not on
//                                              the bus, has not answered
//                                              yet, or does not publish it
//   "DBus error by reading property " + property + ": " + text
//                                              a value of another D-Bus type
//                                              than T's
template <typename T>
T readProperty(const dbus::ProxyContainer& proxies, const PeerObject& object, const std::string& property);

// A new call-only proxy for `object` on the system bus (no properties are
// loaded: nothing waits for the peer). Glib::Error when the bus or the
// peer's activation fails.
Glib::RefPtr<Gio::DBus::Proxy> createCallProxy(const PeerObject& object);

// ServerFailureException "<property> holds <n> elements, not element <index>"
// unless `values` has an element at `index`.
void requireElement(const std::vector<int32_t>& values, std::size_t index, const std::string& property);

}  // namespace ems
