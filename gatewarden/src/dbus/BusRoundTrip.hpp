#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "framework/dbus/BusRoundTrip.hpp"
#include "gatewarden/src/authorization/Collaborators.hpp"

namespace gatewarden::dbus {

// The calls that wait at the bus for gatewarden, taken in before remote
// changes start: the framework's bus round trip on the shared system-bus
// connection, which serves gatewarden's objects. Main-loop thread.
class BusRoundTrip : public authorization::CallsReceived {
public:
  explicit BusRoundTrip(std::chrono::milliseconds timeout = std::chrono::seconds(5)) : roundTrip_(timeout) {}

  void afterCallsReceived(std::function<void()> then) override { roundTrip_.afterCallsReceived(std::move(then)); }

private:
  const framework::dbus::BusRoundTrip roundTrip_;
};

}  // namespace gatewarden::dbus
