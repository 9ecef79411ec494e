/*
 * Keeps the stop signal in a heap-allocated State, so a move transfers just the pointer while the
 * mutex and condition variable stay in place. Stopping sets the flag, wakes sleepers and then runs
 * the notifier after the mutex is released.
 */
#include "tessard/src/extensions/Stoppable.hpp"

#include <future>

namespace extensions {

Stoppable::Stoppable() : state_(std::make_unique<State>()) {}

Stoppable::Stoppable(Stoppable&& other) noexcept : state_(std::move(other.state_))
{
    if (state_)
        state_->notifier = nullptr;
}

Stoppable::~Stoppable() = default;

void Stoppable::stop()
{
    if (!state_)
        throw std::future_error(std::future_errc::no_state);
    {
        // Without the mutex, the flag could change between a sleeper's check and its wait, and the
        // wake-up would be lost.
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->requested.exchange(true))
            return;
        state_->stopped.notify_all();
    }
    if (state_->notifier)
        state_->notifier();
}

bool Stoppable::stopRequested() const noexcept
{
    return state_ && state_->requested.load();
}

bool Stoppable::waitForStopUntil(Clock::time_point deadline)
{
    if (!state_)
        return false;
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->stopped.wait_until(lock, deadline, [this] { return state_->requested.load(); });
}

void Stoppable::setStopNotifier(std::function<void()> notifier)
{
    if (state_)
        state_->notifier = std::move(notifier);
}

}  // namespace extensions
