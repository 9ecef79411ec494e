// The limit side of the profile manager: the evaluation pass that delivers
// the limitation of every index to tessard.

#include "framework/Logger.hpp"
#include "lumend/src/manager/ChargingProfileManager.hpp"
#include "lumend/src/manager/LimitConversion.hpp"
#include "lumend/src/manager/LimitDecision.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace charging {

namespace {

// One call to tessard.
struct Call {
    unsigned index = 0;
    bool remove = false;
    ChargingRateUnit unit = ChargingRateUnit::Power;
    std::int32_t limit = 0;
    std::uint32_t numberPhases = 0;
};

// The call that brings tessard to `decision` for `index`, if one is due:
// the decision changed, the last call failed (state.delivered false) or,
// with `resend`, the station was called before in this pass. Records the
// decision in `state` and logs a change.
std::optional<Call> callFor(LimitationState& state, const Decision& decision, unsigned index, bool resend)
{
    const int board = static_cast<int>(index);
    state.active = decision.limit.has_value();
    if (!decision.limit) {
        if (!state.limited && state.delivered)
            return std::nullopt;
        if (state.limited) {
            state.limited = false;
            state.limit = 0;
            state.numberPhases = 0;
            WALLBOX_LOG(LOG_INFO, "Reset limitation for PB: %d", board);
        } else {
            WALLBOX_LOG(LOG_DEBUG, "Withdrawing the limitation of PB: %d at tessard", board);
        }
        return Call{index, true, ChargingRateUnit::Power, 0, 0};
    }
    const Limit& limit = *decision.limit;
    const bool same = state.limited && state.limit == limit.limit &&
                      state.numberPhases == static_cast<std::int32_t>(limit.numberPhases) &&
                      state.chargingRateUnit == static_cast<std::int32_t>(toNumber(limit.unit));
    if (same && state.delivered && !resend)
        return std::nullopt;
    if (same) {
        WALLBOX_LOG(LOG_DEBUG,
                    state.delivered ? "Sending the limitation of PB: %d again after the station's"
                                    : "Sending the limitation of PB: %d again",
                    board);
        return Call{index, false, limit.unit, limit.limit, limit.numberPhases};
    }
    // Logged with the decision it leads to, not in every pass.
    for (const auto& reduction : decision.reductions)
        WALLBOX_LOG(LOG_INFO, "%s", reduction.c_str());
    state.limit = limit.limit;
    state.numberPhases = static_cast<std::int32_t>(limit.numberPhases);
    state.chargingRateUnit = static_cast<std::int32_t>(toNumber(limit.unit));
    state.limited = true;
    if (decision.stationDefault)
        WALLBOX_LOG(LOG_INFO, "no active schedule period found, using default for PB: %d, limit: %d %s, numberPhases: %d",
            board, state.limit, toString(limit.unit).c_str(), state.numberPhases);
    else
        WALLBOX_LOG(LOG_INFO, "found active %s schedule period which defines for PB: %d, limit: %d %s, numberPhases: %d",
            toString(limit.purpose).c_str(), board, state.limit, toString(limit.unit).c_str(), state.numberPhases);
    return Call{index, false, limit.unit, limit.limit, limit.numberPhases};
}

// tessard applies a limitation sent for the station to the boards as well,
// the last call winning, and each board's own call follows the station's:
// a station limitation above a board's own, or the withdrawal of the
// station's, would give that board more than its profiles allow until its
// own call comes. The station's call carries the lowest limitation that a
// board holds instead, where that is lower (compared in the board's unit,
// with its phases). True when it does.
bool lowerToTheBoards(Call& station, const std::vector<LimitationState>& limitations, std::int32_t voltage_V)
{
    std::optional<std::size_t> lowest;
    for (std::size_t index = 1; index < limitations.size(); ++index) {
        const LimitationState& board = limitations[index];
        if (!board.limited)
            continue;
        const auto unit = static_cast<ChargingRateUnit>(board.chargingRateUnit);
        const auto phases = static_cast<std::uint32_t>(board.numberPhases);
        if (!station.remove && convertLimit(station.limit, station.unit, unit, voltage_V, phases) <= board.limit)
            continue;
        station = Call{station.index, false, unit, board.limit, phases};
        lowest = index;
    }
    if (!lowest)
        return false;
    WALLBOX_LOG(LOG_INFO, "Sending the station the lower limitation of PB: %d (%d %s): tessard applies the "
                          "station's to the boards",
                static_cast<int>(*lowest), station.limit, toString(station.unit).c_str());
    return true;
}

}  // namespace

// The limit of a profile's period that applies now.
struct ChargingProfileManager::ActiveLimit : Limit {};

// One call to tessard decided by a pass.
struct ChargingProfileManager::PlannedCall : Call {};

// --- evaluation ------------------------------------------------------------------------

void ChargingProfileManager::evaluate()
{
    std::lock_guard<std::mutex> pass(passMutex_);
    unsavedChange_.saveIfDue();
    std::shared_ptr<PowerBoardManagerClient> client;
    std::vector<PlannedCall> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client = peers_.tessardClient;
        // Without tessard nothing is decided: the first pass after its next
        // owner came decides and sends everything.
        if (!client || client->knownAbsent())
            return;
        noteOwnerGeneration(client->ownerGeneration());
        calls = planPass(clock_->now());
    }
    if (calls.empty())
        return;

    // tessard is called without the lock, so the main loop keeps serving
    // while it answers; only the next pass waits (passMutex_).
    std::vector<bool> taken;
    taken.reserve(calls.size());
    for (const auto& call : calls) {
        bool ok = false;
        try {
            ok = call.remove ? client->removeChargingLimitations(call.index)
                             : client->updateChargingLimitations(call.index, call.unit, call.limit,
                                                                 call.numberPhases);
        } catch (const std::exception& e) {
            WALLBOX_LOG(LOG_ERR, "Delivering the limitation of PB: %d failed: %s", static_cast<int>(call.index), e.what());
        }
        taken.push_back(ok);
    }

    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < calls.size(); ++i)
        limitations_[calls[i].index].delivered = taken[i];
}

void ChargingProfileManager::noteOwnerGeneration(std::uint64_t generation)
{
    if (!knownGeneration_) {
        WALLBOX_LOG(LOG_INFO, "First evaluation since the start: sending the limitation of every power board to tessard");
        deliverEverything();
    } else if (*knownGeneration_ != generation) {
        WALLBOX_LOG(LOG_INFO, "tessard has a new owner: sending every charging limitation again");
        deliverEverything();
    }
    knownGeneration_ = generation;
}

void ChargingProfileManager::deliverEverything()
{
    // What tessard holds is not known: a limitation set before this lumend
    // started (its profile may have lapsed or its transaction ended while
    // lumend was down) or forgotten by a restarted tessard. Every board is
    // given its state, a withdrawal where nothing applies. tessard applies
    // the station's limitation to a board as well, the last call winning, so
    // with every board called the station needs a call only for a limitation
    // of its own (or when there are no boards): a withdrawal sent first
    // would lift the board's limit until its own call follows.
    for (std::size_t index = 1; index < limitations_.size(); ++index)
        limitations_[index].delivered = false;
    LimitationState& station = limitations_.front();
    if (station.limited || limitations_.size() == 1)
        station.delivered = false;
}

EpochSeconds ChargingProfileManager::fallbackStart(unsigned index) const
{
    // A profile without startSchedule counts from the transaction of its
    // board; the station's from the latest running one. Without a
    // transaction it counts from before the epoch, so its first period
    // applies.
    std::optional<EpochSeconds> start;
    if (index != 0)
        start = transactionStarts_[index];
    else
        for (const auto& running : transactionStarts_)
            if (running && (!start || *running > *start))
                start = running;
    return start.value_or(-1);
}

std::optional<ChargingProfileManager::ActiveLimit>
ChargingProfileManager::findActive(unsigned index, ChargingProfilePurpose purpose, EpochSeconds now) const
{
    const EpochSeconds fallback = fallbackStart(index);
    for (const auto& profile : profiles_[index]) {
        if (!profile.hasPurpose(purpose))
            continue;
        try {
            std::int32_t limit = 0;
            std::uint32_t phases = 0;
            if (!profile.isValid(now) || !profile.isActive(fallback, now) ||
                !profile.getActiveLimit(fallback, now, limit, phases))
                continue;
            return ActiveLimit{{limit, phases, profile.chargingSchedule.chargingRateUnit, purpose}};
        } catch (const std::exception& e) {
            // Only a Recurring profile without recurrencyKind (possible in
            // profiles.json) gets here; it applies at no time.
            WALLBOX_LOG(LOG_DEBUG, "Skipping profile %d of PB: %d, its schedule cannot be placed in time: %s",
                static_cast<int>(profile.chargingProfileId), static_cast<int>(index), e.what());
        }
    }
    return std::nullopt;
}

std::vector<ChargingProfileManager::PlannedCall> ChargingProfileManager::planPass(EpochSeconds now)
{
    const std::size_t count = profiles_.size();
    std::vector<PurposeLimits> found(count);
    for (std::size_t index = 0; index < count; ++index)
        for (std::size_t i = 0; i < evaluationOrder.size(); ++i)
            if (const auto active = findActive(static_cast<unsigned>(index), evaluationOrder[i], now))
                found[index][i] = *active;
    const std::vector<Decision> decisions = decideLimits(found, voltage_V_);

    // tessard applies the station's and a board's limitation to the same
    // board, the last call winning: after a call for the station every
    // limited board is sent again.
    std::vector<PlannedCall> calls;
    for (std::size_t index = 0; index < count; ++index) {
        const bool afterStation = index != 0 && !calls.empty() && calls.front().index == 0;
        if (const auto call = callFor(limitations_[index], decisions[index], static_cast<unsigned>(index), afterStation))
            calls.push_back(PlannedCall{*call});
    }
    if (calls.empty() || calls.front().index != 0 || !lowerToTheBoards(calls.front(), limitations_, voltage_V_))
        return calls;

    // The station's call now carries a board's limitation, which tessard
    // gives every board: a board without a limitation of its own is
    // withdrawn after it. In the pass in which such a board lost its
    // limitation it has that call already; not so when a failed station
    // call is sent again later.
    for (std::size_t index = 1; index < count; ++index) {
        const bool called = std::any_of(calls.begin(), calls.end(),
                                        [index](const PlannedCall& call) { return call.index == index; });
        if (limitations_[index].limited || called)
            continue;
        WALLBOX_LOG(LOG_DEBUG, "Withdrawing the station's limitation from PB: %d after the station's call",
                    static_cast<int>(index));
        calls.push_back(PlannedCall{{static_cast<unsigned>(index), true, ChargingRateUnit::Power, 0, 0}});
    }
    std::stable_sort(calls.begin(), calls.end(),
                     [](const PlannedCall& a, const PlannedCall& b) { return a.index < b.index; });
    return calls;
}

}  // namespace charging
