#include "fsm/State.hpp"

#include "configuration/Morvend1.hpp"
#include "framework/Timer.hpp"
#include "framework/TimerTask.hpp"
#include "fsm/Fsm.hpp"
#include "fsm/FsmHandle.hpp"

#include <algorithm>
#include <climits>

namespace morvend::fsm {

State::State(ConnectorStatus id) : id_(static_cast<std::uint32_t>(id)) {}

State::~State()
{
    stopTimer(statusTimer_);
}

void State::onEnter(Fsm&) {}

void State::onExit(Fsm&) {}

void State::onEnterState(Fsm& fsm)
{
    const unsigned int duration_s = fsm.configuration().getMinimumStatusDuration();
    if (duration_s != 0) {
        Fsm* machine = &fsm;
        const std::uint64_t entry = fsm.entryCount();
        // Runs on the timer thread: publishes this state unless the machine
        // has left it meanwhile (stopping the timer does not hold back a
        // callback that the timer thread has taken already), reading through
        // the handle (which takes the FSM mutex) and emitting outside it.
        startTimer(
            fsm, statusTimer_,
            [machine, entry] {
                if (const auto current = FsmHandle(machine).getStatusOfEntry(entry))
                    machine->publishStatus(current->status, current->connector);
            },
            static_cast<int>(std::min<unsigned int>(duration_s, INT_MAX / 1000) * 1000u));
    } else {
        fsm.publishStatus(fsm.currentState().getId(), fsm.connectorId());
    }
    if (fsm.tracksTransactions())
        fsm.transactionTracker().checkStart(fsm.lastInputs());
}

void State::onExitState(Fsm& fsm)
{
    stopTimer(statusTimer_);
    if (fsm.tracksTransactions())
        fsm.checkTransactionStop();
}

void State::startTimer(Fsm& fsm, std::shared_ptr<framework::Timer>& slot, std::function<void()> callback, int value_ms)
{
    stopTimer(slot);
    slot = std::make_shared<framework::Timer>(std::move(callback), value_ms);
    fsm.timerTask().startTimer(slot);
}

void State::stopTimer(const std::shared_ptr<framework::Timer>& slot)
{
    if (slot)
        slot->stop();
}

}  // namespace morvend::fsm
