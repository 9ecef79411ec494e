// The limit side of the profile manager: the evaluation pass that delivers
// the limitation of every index to tessard, and the composite schedule.

#include "lumend/src/logging/Log.hpp"
#include "lumend/src/manager/ChargingProfileManager.hpp"
#include "lumend/src/manager/LimitConversion.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

namespace charging {

namespace {

// Both the evaluation and the composite schedule walk the purposes in this
// order; the last purpose with an applying profile wins.
constexpr std::array<ChargingProfilePurpose, 4> evaluationOrder = {
    ChargingProfilePurpose::ChargingStationMaxProfile,
    ChargingProfilePurpose::ChargingStationExternalConstraints,
    ChargingProfilePurpose::TxDefaultProfile,
    ChargingProfilePurpose::TxProfile,
};

constexpr std::size_t orderOf(ChargingProfilePurpose purpose)
{
    for (std::size_t i = 0; i < evaluationOrder.size(); ++i)
        if (evaluationOrder[i] == purpose)
            return i;
    return evaluationOrder.size();
}

std::uint32_t clampToUint32(std::int64_t value)
{
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// The limit of a profile's period that applies now.
struct ChargingProfileManager::ActiveLimit {
    std::int32_t limit = 0;
    std::uint32_t numberPhases = 0;
    ChargingRateUnit unit = ChargingRateUnit::Power;
    ChargingProfilePurpose purpose = ChargingProfilePurpose::ChargingStationExternalConstraints;
};

// One call to tessard decided by a pass.
struct ChargingProfileManager::PlannedCall {
    unsigned index = 0;
    bool remove = false;
    ChargingRateUnit unit = ChargingRateUnit::Power;
    std::int32_t limit = 0;
    std::uint32_t numberPhases = 0;
};

// --- evaluation ------------------------------------------------------------------------

void ChargingProfileManager::evaluate()
{
    std::lock_guard<std::mutex> pass(passMutex_);
    std::shared_ptr<PowerBoardManagerClient> client;
    std::vector<PlannedCall> calls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client = peers_.tessardClient;
        if (!client)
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
            log(LOG_ERR, "Delivering the limitation of PB: %d failed: %s", static_cast<int>(call.index), e.what());
        }
        taken.push_back(ok);
    }

    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < calls.size(); ++i)
        limitations_[calls[i].index].delivered = taken[i];
}

void ChargingProfileManager::noteOwnerGeneration(std::uint64_t generation)
{
    if (knownGeneration_ && *knownGeneration_ != generation) {
        log(LOG_INFO, "tessard has a new owner: sending every charging limitation again");
        for (auto& state : limitations_)
            if (state.limited)
                state.delivered = false;
    }
    knownGeneration_ = generation;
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
            return ActiveLimit{limit, phases, profile.chargingSchedule.chargingRateUnit, purpose};
        } catch (const std::exception& e) {
            // Only a Recurring profile without recurrencyKind (possible in
            // profiles.json) gets here; it applies at no time.
            log(LOG_DEBUG, "Skipping profile %d of PB: %d, its schedule cannot be placed in time: %s",
                static_cast<int>(profile.chargingProfileId), static_cast<int>(index), e.what());
        }
    }
    return std::nullopt;
}

std::vector<ChargingProfileManager::PlannedCall> ChargingProfileManager::planPass(EpochSeconds now)
{
    struct Cap {
        ActiveLimit limit;
        const char* kind;
    };
    struct Decision {
        std::optional<ActiveLimit> limit;
        bool stationDefault = false;
        std::vector<std::string> reductions;
    };

    const std::size_t count = profiles_.size();
    std::vector<Decision> decisions(count);
    std::vector<Cap> stationCaps;
    for (std::size_t index = 0; index < count; ++index) {
        std::array<std::optional<ActiveLimit>, evaluationOrder.size()> found;
        std::optional<ActiveLimit> candidate;
        for (std::size_t i = 0; i < evaluationOrder.size(); ++i)
            if ((found[i] = findActive(static_cast<unsigned>(index), evaluationOrder[i], now)))
                candidate = found[i];

        const auto& ownMax = found[orderOf(ChargingProfilePurpose::ChargingStationMaxProfile)];
        const auto& ownExternal = found[orderOf(ChargingProfilePurpose::ChargingStationExternalConstraints)];
        std::vector<Cap> caps = stationCaps;
        if (index == 0) {
            if (ownMax)
                stationCaps.push_back({*ownMax, "max. limit"});
            if (ownExternal)
                stationCaps.push_back({*ownExternal, "external constraints"});
            caps = stationCaps;
        } else if (ownExternal) {
            caps.push_back({*ownExternal, "external constraints"});
        }

        Decision& decision = decisions[index];
        if (candidate) {
            for (const auto& cap : caps) {
                const std::int32_t converted =
                    convertLimit(cap.limit.limit, cap.limit.unit, candidate->unit, voltage_V_, candidate->numberPhases);
                if (candidate->limit > converted) {
                    decision.reductions.push_back("Reducing limit " + std::to_string(candidate->limit) + " " +
                                                  toString(candidate->unit) + " to " + std::to_string(converted) +
                                                  " " + toString(candidate->unit) + " (" + cap.kind + ")");
                    candidate->limit = converted;
                }
            }
            decision.limit = candidate;
        } else if (index != 0 && decisions[0].limit) {
            decision.limit = decisions[0].limit;
            decision.stationDefault = true;
        }
    }

    std::vector<PlannedCall> calls;
    bool stationCalled = false;
    for (std::size_t index = 0; index < count; ++index) {
        LimitationState& state = limitations_[index];
        const Decision& decision = decisions[index];
        const int board = static_cast<int>(index);
        state.active = decision.limit.has_value();
        if (decision.limit) {
            const ActiveLimit& limit = *decision.limit;
            const bool same = state.limited && state.limit == limit.limit &&
                              state.numberPhases == static_cast<std::int32_t>(limit.numberPhases) &&
                              state.chargingRateUnit == static_cast<std::int32_t>(toNumber(limit.unit));
            const bool resend = index != 0 && stationCalled;
            if (same && state.delivered && !resend)
                continue;
            if (!same) {
                // Logged with the decision it leads to, not in every pass.
                for (const auto& reduction : decision.reductions)
                    log(LOG_INFO, reduction);
                state.limit = limit.limit;
                state.numberPhases = static_cast<std::int32_t>(limit.numberPhases);
                state.chargingRateUnit = static_cast<std::int32_t>(toNumber(limit.unit));
                state.limited = true;
                if (decision.stationDefault)
                    log(LOG_INFO, "no active schedule period found, using default for PB: %d, limit: %d %s, "
                                  "numberPhases: %d",
                        board, state.limit, toString(limit.unit), state.numberPhases);
                else
                    log(LOG_INFO, "found active %s schedule period which defines for PB: %d, limit: %d %s, "
                                  "numberPhases: %d",
                        toString(limit.purpose), board, state.limit, toString(limit.unit), state.numberPhases);
            } else if (!state.delivered) {
                log(LOG_DEBUG, "Sending the limitation of PB: %d again", board);
            } else {
                log(LOG_DEBUG, "Sending the limitation of PB: %d again after the station's", board);
            }
            calls.push_back({static_cast<unsigned>(index), false, limit.unit, limit.limit, limit.numberPhases});
        } else {
            if (!state.limited && state.delivered)
                continue;
            if (state.limited) {
                state.limited = false;
                state.limit = 0;
                state.numberPhases = 0;
                log(LOG_INFO, "Reset limitation for PB: %d", board);
            } else {
                log(LOG_DEBUG, "Resetting the limitation of PB: %d again", board);
            }
            calls.push_back({static_cast<unsigned>(index), true, ChargingRateUnit::Power, 0, 0});
        }
        if (index == 0)
            stationCalled = true;
    }
    return calls;
}

// --- composite schedule ---------------------------------------------------------------

void ChargingProfileManager::getCompositeSchedule(EpochSeconds now, std::uint32_t duration, std::uint32_t unit,
                                                  unsigned board, Glib::VariantContainerBase& result)
{
    checkIndex(board);
    std::shared_ptr<PowerBoardManagerClient> client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client = peers_.tessardClient;
    }
    // tessard is read before the lock is taken: the lists stay free meanwhile.
    std::int32_t maxLimit = 0;
    std::uint32_t phases = 0;
    std::int32_t volts = 0;
    if (client) {
        maxLimit = client->getDeratingMaxAmpere(board);
        phases = client->getNumberPhases(board);
        if (unit == toNumber(ChargingRateUnit::Power))
            volts = client->getActualVoltage();
    }
    log(LOG_INFO, "getCompositeSchedule maxlimit %d", maxLimit);
    if (unit == toNumber(ChargingRateUnit::Power))
        maxLimit = convertLimit(maxLimit, ChargingRateUnit::Current, ChargingRateUnit::Power, volts, phases);

    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<CompositeSchedule> answer;
    for (const auto purpose : evaluationOrder) {
        for (const auto& profile : profiles_[board]) {
            if (!profile.hasPurpose(purpose))
                continue;
            try {
                if (!profile.isValid(now) || !profile.isActiveAt(now, now))
                    continue;
                CompositeSchedule schedule(now, unit, maxLimit);
                if (createCompositeSchedule(profile, now, duration, maxLimit, schedule)) {
                    answer = std::move(schedule);
                    break;
                }
            } catch (const std::exception& e) {
                log(LOG_DEBUG, "Skipping profile %d of PB: %d, its schedule cannot be placed in time: %s",
                    static_cast<int>(profile.chargingProfileId), static_cast<int>(board), e.what());
            }
        }
    }
    result = answer ? answer->toVariant() : CompositeSchedule(now, unit, maxLimit).toVariant();
}

bool ChargingProfileManager::createCompositeSchedule(const ChargingProfile& profile, EpochSeconds now,
                                                     std::uint32_t duration, std::int32_t maxLimit,
                                                     CompositeSchedule& schedule) const
{
    const ChargingSchedule& source = profile.chargingSchedule;
    // Seconds since the schedule started; for a Recurring profile within
    // the present recurrence.
    const Seconds offset = source.startSchedule ? profile.scheduleOffset(*source.startSchedule, now) : 0;
    log(LOG_DEBUG, "startOffset: %lld", static_cast<long long>(offset));
    schedule.setInfo("duration", Glib::Variant<guint32>::create(duration));
    if (source.minChargingRate)
        schedule.setInfo("minChargingRate", Glib::Variant<double>::create(*source.minChargingRate));
    const auto& periods = source.chargingSchedulePeriod;
    if (periods.empty()) {
        log(LOG_INFO, "createCompositeSchedule failed - no period found");
        return false;
    }

    // The window, counted from now: the rest of the profile's duration, or
    // the requested duration. A period starting at its end is not added.
    const Seconds windowEnd = source.duration ? *source.duration - offset : static_cast<Seconds>(duration);
    const ChargingRateUnit requested =
        schedule.chargingRateUnit() == toNumber(ChargingRateUnit::Power) ? ChargingRateUnit::Power
                                                                         : ChargingRateUnit::Current;
    for (std::size_t k = 0; k < periods.size(); ++k) {
        const bool last = k + 1 == periods.size();
        const Seconds start = periods[k].startPeriod;
        const std::uint32_t phases = periods[k].numberPhases.value_or(ChargingSchedulePeriod::defaultNumberPhases);
        const std::int32_t limit = convertLimit(periods[k].limit, source.chargingRateUnit, requested, voltage_V_, phases);
        if (!last && offset >= 0 && static_cast<Seconds>(periods[k + 1].startPeriod) <= offset)
            continue;  // ended before now
        const Seconds relative = offset < 0 ? start - offset : (start <= offset ? 0 : start - offset);
        log(LOG_INFO, "Period added startPeriod %lld limit %d numberPhases %u ", static_cast<long long>(relative),
            limit, phases);
        schedule.addPeriod(clampToUint32(relative), limit, phases);
        if (!last) {
            if (static_cast<Seconds>(periods[k + 1].startPeriod) - offset >= windowEnd)
                return true;
            continue;
        }
        if (source.duration && relative < windowEnd) {
            const Seconds tail = *source.duration - offset;
            log(LOG_INFO, "Period added last tuple startPeriod %lld limit %d numberPhases %u ",
                static_cast<long long>(tail), maxLimit, phases);
            if (tail > 0)
                schedule.addPeriod(clampToUint32(tail), maxLimit, phases);
            else
                log(LOG_INFO, "error : lPeriod < 0");
        }
    }
    return true;
}

}  // namespace charging
