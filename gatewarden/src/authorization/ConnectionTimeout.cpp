/*
 * Arms a one-shot timer for what is left of ConnectionTimeOut and, when it fires, resets the
 * board's authorisation under the state mutex. Both start() and stop() move generation_ on, and a
 * timer carries the number it was armed with, so an expiry that comes late finds a mismatch and
 * changes nothing. The store is flushed once that mutex has been released.
 */
#include "gatewarden/src/authorization/ConnectionTimeout.hpp"

#include <limits>
#include <mutex>

#include "gatewarden/src/authorization/AuthorizationState.hpp"
#include "gatewarden/src/configuration/GatewardenConfig.hpp"
#include "framework/Logger.hpp"
#include "gatewarden/src/timer/TimerTask.hpp"

namespace gatewarden::authorization {
namespace {

// What is left of ConnectionTimeOut after `waited_ms`, in timer
// milliseconds; values beyond the timer's range (about 24.8 days) are
// clamped instead of wrapping to a negative delay.
std::int32_t delayMs(unsigned seconds, std::uint64_t waited_ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  const std::uint64_t timeout_ms = static_cast<std::uint64_t>(seconds) * 1000u;
  // The comparison comes first because the values are unsigned: 30 s with 45000 ms waited gives 0
  // instead of wrapping to a huge delay, and with 12000 ms waited gives 18000.
  const std::uint64_t ms = waited_ms < timeout_ms ? timeout_ms - waited_ms : 0;
  return static_cast<std::int32_t>(ms > kMax ? kMax : ms);
}

bool timeoutApplies(const configuration::GatewardenConfig& configuration) {
  return !configuration.getFreeCharging() && configuration.getConnectionTimeOut() != 0;
}

}  // namespace

ConnectionTimeout::ConnectionTimeout(AuthorizationState& state, const BoardContext& context)
    : state_(state), context_(context) {}

ConnectionTimeout::~ConnectionTimeout() { stop(); }

void ConnectionTimeout::start(std::uint64_t waited_ms) {
  if (!timeoutApplies(context_.configuration)) {
    return;
  }
  stop();
  const unsigned timeout_s = context_.configuration.getConnectionTimeOut();
  const std::uint64_t generation = ++generation_;
  timer_ = context_.timerTask.makeTimer([this, generation] { expire(generation); }, delayMs(timeout_s, waited_ms));
  context_.timerTask.startTimer(timer_);
}

void ConnectionTimeout::stop() {
  // An expiry may already be waiting for the state mutex when the timer is stopped; the new number
  // makes it return without effect.
  ++generation_;
  if (timer_) {
    timer_->stop();
  }
}

bool ConnectionTimeout::isRunning() const { return timer_ && timer_->isRunning(); }

void ConnectionTimeout::expire(std::uint64_t generation) {
  // The configuration is read before the state mutex (lock order: state,
  // then configuration).
  if (!timeoutApplies(context_.configuration)) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state_.mutex());
    if (generation != generation_) {
      return;
    }
    WALLBOX_LOG(6, "No vehicle connected to PB %u in time - authorization withdrawn",
                state_.getConnectorId().powerBoard);
    state_.resetChargingAuthStatus();
  }
  state_.flushStore();
}

}  // namespace gatewarden::authorization
