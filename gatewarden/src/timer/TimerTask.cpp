#include "gatewarden/src/timer/TimerTask.hpp"

#include <algorithm>

#include "framework/Logger.hpp"

namespace gatewarden {

TimerTask::TimerTask(const MonotonicClock& clock, std::chrono::milliseconds tickPeriod)
    : clock_(clock), tickPeriod_(tickPeriod) {}

TimerTask::~TimerTask() {
  // The loop ends only on cancel: an owner that forgot it gets the message,
  // not a hang.
  cancelAndJoin();
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pending_.clear();
  active_.clear();
}

std::shared_ptr<Timer> TimerTask::makeTimer(Timer::Callback callback, std::int32_t value_ms) const {
  return std::make_shared<Timer>(std::move(callback), value_ms, clock_);
}

void TimerTask::addPending(const std::shared_ptr<Timer>& timer) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pending_.push_back(timer);
}

void TimerTask::startTimer(const std::shared_ptr<Timer>& timer) {
  if (!timer) {
    return;
  }
  timer->arm();
  addPending(timer);
  WALLBOX_LOG(7, "Timer with value '%i' ms started", timer->getValue());
}

void TimerTask::startPeriodicTimer(const std::shared_ptr<Timer>& timer) {
  if (!timer) {
    return;
  }
  timer->armPeriodic();
  addPending(timer);
  WALLBOX_LOG(7, "Periodic timer with value '%i' ms started", timer->getValue());
}

void TimerTask::tick() {
  {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    for (auto& timer : pending_) {
      // A timer stopped and started again before it left the list is there once.
      if (std::find(active_.begin(), active_.end(), timer) == active_.end()) {
        active_.push_back(std::move(timer));
      }
    }
    pending_.clear();
  }
  // Callbacks only add to the pending list, so the active list is stable here.
  std::vector<std::shared_ptr<Timer>> remaining;
  remaining.reserve(active_.size());
  for (auto& timer : active_) {
    if (!timer->isRunning()) {
      continue;  // stopped: the list lets go of it
    }
    if (!timer->isDue() || timer->fire()) {
      remaining.push_back(std::move(timer));
    }
  }
  active_.swap(remaining);
}

void TimerTask::run() {
  while (!isCancelled()) {
    tick();
    waitForCancel(tickPeriod_);
  }
}

}  // namespace gatewarden
