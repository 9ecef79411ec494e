#pragma once

#include <cstdint>
#include <memory>

#include "gatewarden/src/authorization/BoardContext.hpp"

namespace gatewarden {
class Timer;
}

namespace gatewarden::authorization {

class AuthorizationState;

// Withdraws a board's authorisation when no vehicle connects within
// ConnectionTimeOut seconds. start() and stop() run with the state mutex
// held; the expiry runs on the timer thread.
class ConnectionTimeout {
public:
  ConnectionTimeout(AuthorizationState& state, const BoardContext& context);
  // Stops a running timer.
  ~ConnectionTimeout();

  ConnectionTimeout(const ConnectionTimeout&) = delete;
  ConnectionTimeout& operator=(const ConnectionTimeout&) = delete;

  // Arms a one-shot timer of ConnectionTimeOut seconds less `waited_ms`
  // that have passed already (an authorisation resumed after a restart;
  // fires at the next tick when nothing is left), unless free charging is
  // on or ConnectionTimeOut is 0. Replaces (and stops) an earlier timer.
  void start(std::uint64_t waited_ms = 0);
  // Stops the timer if one is running.
  void stop();
  bool isRunning() const;

private:
  // On the timer thread: withdraws the authorisation unless free charging
  // came on, ConnectionTimeOut became 0, or this timer was stopped or
  // replaced meanwhile (`generation`).
  void expire(std::uint64_t generation);

  AuthorizationState& state_;
  const BoardContext& context_;
  // Both guarded by the state mutex.
  std::shared_ptr<Timer> timer_;
  std::uint64_t generation_ = 0;
};

}  // namespace gatewarden::authorization
