/*
 * Keeps one connector's transaction as a status of 0 or 1 with its times and vehicle, started and
 * stopped by configured condition codes checked on the machine's merged inputs. Every change of
 * status raises one flag, which takeChanged hands out and clears. Stopping leaves the start time
 * and vehicle session readable until the next start overwrites them.
 */
#include "fsm/TransactionTracker.hpp"

#include "CoreContext.hpp"
#include "configuration/Morvend1.hpp"
#include "fsm/Event.hpp"

namespace morvend {

namespace {

enum : std::uint32_t { EvConnected = 1, Authorized = 2, EnergyTransfer = 5 };

// Whether the condition of a code (1, 2 or 5) holds on the merged inputs.
bool holds(std::uint32_t code, const fsm::Event& event)
{
    switch (code) {
    case EvConnected:
        return event.vehicleConnected();
    case Authorized:
        return event.authorisationCounts();
    case EnergyTransfer:
        // An absent input fails the condition, so a stop check on this code then ends a running
        // transaction, as does PilotState 2 with ChargerState 1.
        return event.PilotState.present && event.PilotState.value == 2 && event.ChargerState.present &&
               event.ChargerState.value == 2;
    default:
        return false;
    }
}

}  // namespace

TransactionTracker::TransactionTracker(const CoreContext& context, const std::optional<TransactionRecord>& stored)
    : context_(context)
{
    if (!stored)
        return;
    status_ = stored->status == 1 ? 1 : 0;
    startTime_s_ = stored->startTime_s;
    stopTime_s_ = stored->stopTime_s;
    vehicleSession_ = stored->vehicleSession;
}

void TransactionTracker::update(std::uint32_t code, Direction direction, const fsm::Event& event)
{
    // Without this filter an unknown code would reach holds, read as false and end a running
    // transaction at a stop check.
    if (code != EvConnected && code != Authorized && code != EnergyTransfer)
        return;
    const bool condition = holds(code, event);
    if (direction == Direction::Start && condition && status_ == 0) {
        status_ = 1;
        startTime_s_ = now_s();
        vehicleSession_ = event.VehicleSession.present ? event.VehicleSession.value : std::string();
        changed_ = true;
    } else if (direction == Direction::Stop && !condition && status_ == 1) {
        status_ = 0;
        stopTime_s_ = now_s();
        changed_ = true;
    }
}

void TransactionTracker::checkStart(const fsm::Event& event)
{
    for (std::uint32_t code : context_.configuration->getTxStartPoint())
        update(code, Direction::Start, event);
}

void TransactionTracker::checkStop(const fsm::Event& event)
{
    // One failed condition is enough: with codes 1 and 2, a connected vehicle whose authorisation
    // no longer counts passes 1 and is stopped by 2.
    for (std::uint32_t code : context_.configuration->getTxStopPoint())
        update(code, Direction::Stop, event);
}

void TransactionTracker::stopNow()
{
    stopAt(now_s());
}

void TransactionTracker::stopAt(std::int64_t stopTime_s)
{
    // Keeps the first stop time when called again.
    if (status_ != 1)
        return;
    status_ = 0;
    stopTime_s_ = stopTime_s;
    changed_ = true;
}

bool TransactionTracker::takeChanged()
{
    bool changed = changed_;
    changed_ = false;
    return changed;
}

std::int64_t TransactionTracker::now_s() const
{
    // duration_cast truncates toward zero: whole seconds of the clock.
    return std::chrono::duration_cast<std::chrono::seconds>(context_.now().time_since_epoch()).count();
}

}  // namespace morvend
