// The composite schedule of the profile manager: the limitation an index is
// given over a time window from now.
//
// Per purpose the first profile in stack order that is valid now and has a
// period gives a track: its periods from now on, each as seconds from now
// with the period's limit in the profile's own unit, up to the end of the
// profile's duration (then it limits nothing) or of the window. For a board
// the tracks of the station's profiles count as well. At every second where
// a track changes, the rule of LimitDecision.hpp (the one the evaluation
// applies) decides the limitation from what the tracks hold there; the
// answer lists the limitations that differ from the one before, in the
// requested unit. Where nothing limits after a limitation, the board's
// maximum applies. A schedule that needs the maximum when tessard did not
// give it (DeratingMaxAmpere, and NumberPhases for a power schedule) is not
// answered: std::runtime_error naming what could not be read.

#include "framework/Logger.hpp"
#include "lumend/src/manager/ChargingProfileManager.hpp"
#include "lumend/src/manager/LimitConversion.hpp"
#include "lumend/src/manager/LimitDecision.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace charging {

namespace {

std::uint32_t clampToUint32(std::int64_t value)
{
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}

ChargingRateUnit requestedUnit(std::uint32_t unit)
{
    return unit == toNumber(ChargingRateUnit::Power) ? ChargingRateUnit::Power : ChargingRateUnit::Current;
}

std::string limitText(const std::optional<std::int32_t>& limit)
{
    return limit ? std::to_string(*limit) : std::string("unknown");
}

// The board's maximum in the requested unit, or why it is not known.
struct Maximum {
    std::optional<std::int32_t> limit;
    std::string unknownBecause;  // set when limit is not

    std::int32_t required() const
    {
        if (!limit)
            throw std::runtime_error(unknownBecause + ": the schedule needs the board's maximum");
        return *limit;
    }
};

// What one profile limits from now on.
struct Track {
    struct Step {
        Seconds start = 0;          // seconds from now
        std::optional<Limit> limit;  // none: the profile limits nothing from here
    };
    // Ascending starts; before the first the profile limits nothing.
    std::vector<Step> steps;
    // The requested duration and the profile's minChargingRate.
    CompositeSchedule::Infos infos;

    std::optional<Limit> at(Seconds time) const
    {
        std::optional<Limit> limit;
        for (const auto& step : steps) {
            if (step.start > time)
                break;
            limit = step.limit;
        }
        return limit;
    }
};

// The tracks of one index, by purpose in evaluationOrder.
using Tracks = std::array<std::optional<Track>, evaluationOrder.size()>;

// The track of `profile` for the window of `duration` seconds from `now`;
// false when the profile has no period. `unit`, `voltage_V` and `maxLimit`
// only shape the log lines.
bool trackOf(const ChargingProfile& profile, EpochSeconds now, std::uint32_t duration, std::uint32_t unit,
             std::int32_t voltage_V, const std::optional<std::int32_t>& maxLimit, Track& track)
{
    const ChargingSchedule& source = profile.chargingSchedule;
    // Seconds since the schedule started; for a Recurring profile within
    // the present recurrence.
    const Seconds offset = source.startSchedule ? profile.scheduleOffset(*source.startSchedule, now) : 0;
    WALLBOX_LOG(LOG_DEBUG, "startOffset: %lld", static_cast<long long>(offset));
    track.infos.duration = duration;
    track.infos.minChargingRate = source.minChargingRate;
    const auto& periods = source.chargingSchedulePeriod;
    if (periods.empty()) {
        WALLBOX_LOG(LOG_INFO, "createCompositeSchedule failed - no period found");
        return false;
    }

    // The window, counted from now: the rest of the profile's duration, or
    // the requested duration. A period starting at its end is not added.
    const Seconds windowEnd = source.duration ? *source.duration - offset : static_cast<Seconds>(duration);
    for (std::size_t k = 0; k < periods.size(); ++k) {
        const bool last = k + 1 == periods.size();
        const Seconds start = periods[k].startPeriod;
        const std::uint32_t phases = periods[k].numberPhases.value_or(ChargingSchedulePeriod::defaultNumberPhases);
        if (!last && offset >= 0 && static_cast<Seconds>(periods[k + 1].startPeriod) <= offset)
            continue;  // ended before now
        const Seconds relative = offset < 0 ? start - offset : (start <= offset ? 0 : start - offset);
        WALLBOX_LOG(LOG_INFO, "Period added startPeriod %lld limit %d numberPhases %u ", static_cast<long long>(relative),
            convertLimit(periods[k].limit, source.chargingRateUnit, requestedUnit(unit), voltage_V, phases), phases);
        track.steps.push_back(
            {relative, Limit{periods[k].limit, phases, source.chargingRateUnit, profile.chargingProfilePurpose}});
        if (!last) {
            if (static_cast<Seconds>(periods[k + 1].startPeriod) - offset >= windowEnd)
                return true;
            continue;
        }
        if (source.duration && relative < windowEnd) {
            const Seconds tail = *source.duration - offset;
            WALLBOX_LOG(LOG_INFO, "Period added last tuple startPeriod %lld limit %s numberPhases %u ",
                static_cast<long long>(tail), limitText(maxLimit).c_str(), phases);
            if (tail > 0)
                track.steps.push_back({tail, std::nullopt});
            else
                WALLBOX_LOG(LOG_INFO, "error : lPeriod < 0");
        }
    }
    return true;
}

// The tracks of the list of `index`: per purpose the first profile in list
// order that is valid now and has a period.
Tracks tracksOf(const std::vector<ChargingProfile>& profiles, unsigned index, EpochSeconds now,
                std::uint32_t duration, std::uint32_t unit, std::int32_t voltage_V,
                const std::optional<std::int32_t>& maxLimit)
{
    Tracks tracks;
    for (std::size_t i = 0; i < evaluationOrder.size(); ++i) {
        for (const auto& profile : profiles) {
            if (!profile.hasPurpose(evaluationOrder[i]))
                continue;
            try {
                if (!profile.isValid(now) || !profile.isActiveAt(now, now))
                    continue;
                Track track;
                if (trackOf(profile, now, duration, unit, voltage_V, maxLimit, track)) {
                    tracks[i] = std::move(track);
                    break;
                }
            } catch (const std::exception& e) {
                WALLBOX_LOG(LOG_DEBUG, "Skipping profile %d of PB: %d, its schedule cannot be placed in time: %s",
                    static_cast<int>(profile.chargingProfileId), static_cast<int>(index), e.what());
            }
        }
    }
    return tracks;
}

// The infos of the answer: those of the last purpose with a track, the
// queried index's own before the station's.
const CompositeSchedule::Infos* infosOf(const std::vector<Tracks>& indices)
{
    for (auto index = indices.rbegin(); index != indices.rend(); ++index)
        for (auto track = index->rbegin(); track != index->rend(); ++track)
            if (*track)
                return &(*track)->infos;
    return nullptr;
}

// The schedule of the last element of `indices` (the station first, then
// the queried board, if it is one).
CompositeSchedule compose(const std::vector<Tracks>& indices, EpochSeconds now, std::uint32_t unit,
                          const Maximum& maximum, std::int32_t voltage_V)
{
    CompositeSchedule schedule(now, unit, maximum.limit);
    std::vector<Seconds> starts;
    for (const auto& tracks : indices)
        for (const auto& track : tracks)
            if (track)
                for (const auto& step : track->steps)
                    starts.push_back(step.start);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

    std::optional<std::pair<std::int32_t, std::uint32_t>> previous;  // limit, phases
    for (const Seconds start : starts) {
        std::vector<PurposeLimits> found(indices.size());
        for (std::size_t index = 0; index < indices.size(); ++index)
            for (std::size_t i = 0; i < evaluationOrder.size(); ++i)
                if (indices[index][i])
                    found[index][i] = indices[index][i]->at(start);
        const Decision decision = decideLimits(found, voltage_V).back();

        std::pair<std::int32_t, std::uint32_t> period;
        if (decision.limit) {
            const Limit& limit = *decision.limit;
            period = {convertLimit(limit.limit, limit.unit, requestedUnit(unit), voltage_V, limit.numberPhases),
                      limit.numberPhases};
        } else if (previous) {
            period = {maximum.required(), previous->second};
        } else {
            continue;  // nothing limits before the first period
        }
        if (previous == period)
            continue;
        schedule.addPeriod(clampToUint32(start), period.first, period.second);
        previous = period;
    }
    if (schedule.periods().empty())
        maximum.required();  // the answer is the maximum alone
    if (const auto* infos = infosOf(indices); infos && !schedule.periods().empty())
        schedule.setInfos(*infos);
    return schedule;
}

}  // namespace

CompositeSchedule ChargingProfileManager::getCompositeSchedule(EpochSeconds now, std::uint32_t duration,
                                                               std::uint32_t unit, unsigned board)
{
    checkIndex(board);
    std::shared_ptr<PowerBoardManagerClient> client;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client = peers_.tessardClient;
    }
    // tessard is read before the lock is taken: the lists stay free meanwhile.
    const bool power = unit == toNumber(ChargingRateUnit::Power);
    const unsigned read = board == 0 ? 1 : board;  // the board whose connector 1 is read
    std::optional<std::int32_t> derating;
    std::optional<std::uint32_t> phases;
    std::int32_t volts = 0;
    if (client) {
        derating = client->getDeratingMaxAmpere(board);
        phases = client->getNumberPhases(board);
        if (power)
            volts = client->getActualVoltage();
    }
    Maximum maximum;
    if (!derating)
        maximum.unknownBecause = "tessard's DeratingMaxAmpere of PB: " + std::to_string(read) + " could not be read";
    else if (power && !phases)
        maximum.unknownBecause = "tessard's NumberPhases of PB: " + std::to_string(read) + " could not be read";
    else
        maximum.limit =
            power ? convertLimit(*derating, ChargingRateUnit::Current, ChargingRateUnit::Power, volts, *phases)
                  : *derating;
    WALLBOX_LOG(LOG_INFO, "getCompositeSchedule maxlimit %s", limitText(derating).c_str());

    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Tracks> indices;
    indices.push_back(tracksOf(profiles_[0], 0, now, duration, unit, voltage_V_, maximum.limit));
    if (board != 0)
        indices.push_back(tracksOf(profiles_[board], board, now, duration, unit, voltage_V_, maximum.limit));
    return compose(indices, now, unit, maximum, voltage_V_);
}

}  // namespace charging
