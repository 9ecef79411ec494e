#pragma once

// How the registers reach their peers: the values the proxy container has
// read of them, and calls of their own (OwnCall, ChargeControl's calls).
// Every D-Bus failure becomes modbussrv::ServerFailureException (Modbus
// exception code 4).
//
// Called on the thread of the Modbus server loop, never on a GLib main-loop
// thread: the calls block, bounded by their time-outs. The container's
// values are read on quellan's D-Bus thread and only read here, at once: a
// read never waits on the bus.

#include "ems/PeerObjects.hpp"


#include <cstdint>
#include <string>
#include <vector>

namespace dbus {
class ProxyContainer;
}

namespace ems {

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

// ServerFailureException "<property> holds <n> elements, not element <index>"
// unless `values` has an element at `index`.
void requireElement(const std::vector<int32_t>& values, std::size_t index, const std::string& property);

}  // namespace ems
