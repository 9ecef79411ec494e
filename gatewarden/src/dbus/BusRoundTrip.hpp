#pragma once

#include <chrono>
#include <functional>

#include "gatewarden/src/authorization/Collaborators.hpp"

namespace gatewarden::dbus {

// What the bus holds for gatewarden, taken in: asks the bus daemon for its
// id on the shared system-bus connection (the one that serves gatewarden's
// objects) and calls back when it answers. The bus delivers what it has for
// a connection in order, and GDBus hands the method calls it read before
// that answer to their handlers first (each is dispatched on the main loop
// in the order read, the answer after them): so once it comes, every call
// that was waiting at the bus when it was asked, such as those made to a
// stopped gatewarden, has reached its handler. Without an answer within
// `timeout` (a bus that is gone or stuck) it calls back all the same.
// Main-loop thread.
class BusRoundTrip : public authorization::CallsReceived {
public:
  explicit BusRoundTrip(std::chrono::milliseconds timeout = std::chrono::seconds(5)) : timeout_(timeout) {}

  void afterCallsReceived(std::function<void()> then) override;

private:
  const std::chrono::milliseconds timeout_;
};

}  // namespace gatewarden::dbus
