/*
 * Forwards each call to one machine while holding the mutex that all machines share, so a read
 * waits for a running event cycle to end. Results are returned by value and stay usable after the
 * lock is released. A state's rules and hooks run inside postEvent's lock, so they must not call a
 * handle: that would lock the mutex twice on one thread.
 */
#include "fsm/FsmHandle.hpp"

#include "fsm/Fsm.hpp"

namespace morvend::fsm {

std::mutex& fsmMutex()
{
    // Constructed on the first call, which C++ makes thread-safe, so it is ready whichever thread
    // comes first.
    static std::mutex mutex;  // guards every Fsm of the process
    return mutex;
}

void FsmHandle::postEvent(Event event)
{
    std::lock_guard<std::mutex> lock(fsmMutex());
    fsm_->handleEvent(std::move(event));
}

std::uint32_t FsmHandle::getStatus() const
{
    std::lock_guard<std::mutex> lock(fsmMutex());
    return fsm_->currentState().getId();
}

std::uint32_t FsmHandle::getChargingSessionStatus() const
{
    std::lock_guard<std::mutex> lock(fsmMutex());
    return fsm_->sessionStatus().value();
}

std::uint32_t FsmHandle::getTransactionStatus() const
{
    std::lock_guard<std::mutex> lock(fsmMutex());
    return fsm_->transactionTracker().getStatus();
}

std::uint32_t FsmHandle::getTransactionStartTime() const
{
    std::lock_guard<std::mutex> lock(fsmMutex());
    return static_cast<std::uint32_t>(fsm_->transactionTracker().getStartTime());
}

std::optional<std::uint32_t> FsmHandle::readTransactionStatus() const
{
    std::lock_guard<std::mutex> lock(fsmMutex());
    if (fsm_->withholdsTransaction()) {
        // Noted under the same lock as the check, so no cycle can reveal the transaction in
        // between and miss announcing it.
        fsm_->noteWithheldRead();
        return std::nullopt;
    }
    return fsm_->transactionTracker().getStatus();
}

std::optional<std::uint32_t> FsmHandle::readTransactionStartTime() const
{
    std::lock_guard<std::mutex> lock(fsmMutex());
    if (fsm_->withholdsTransaction()) {
        fsm_->noteWithheldRead();
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(fsm_->transactionTracker().getStartTime());
}

std::uint32_t FsmHandle::getTransactionStopTime() const
{
    std::lock_guard<std::mutex> lock(fsmMutex());
    return static_cast<std::uint32_t>(fsm_->transactionTracker().getStopTime());
}

framework::ConnectorId FsmHandle::getConnectorId() const
{
    std::lock_guard<std::mutex> lock(fsmMutex());
    return fsm_->connectorId();
}

bool FsmHandle::isHeld() const
{
    std::lock_guard<std::mutex> lock(fsmMutex());
    return fsm_->isHeld();
}

Event FsmHandle::getLastInputs() const
{
    std::lock_guard<std::mutex> lock(fsmMutex());
    return fsm_->lastInputs();
}

std::optional<FsmHandle::StatusOfEntry> FsmHandle::getStatusOfEntry(std::uint64_t entry) const
{
    std::lock_guard<std::mutex> lock(fsmMutex());
    // Comparing state ids would not do: a state left and entered again has the same id but a new
    // count. A timer of entry 5 gets nothing once the count is 6.
    if (fsm_->entryCount() != entry)
        return std::nullopt;
    return StatusOfEntry{fsm_->currentState().getId(), fsm_->connectorId()};
}

}  // namespace morvend::fsm
