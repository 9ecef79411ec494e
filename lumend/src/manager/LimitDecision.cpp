/*
 * Turns the limits found per index and purpose into one decision per index. Index 0 is worked out
 * first, because its caps and its finished decision feed the boards after it. Each candidate is
 * lowered by the caps that apply to it, and every reduction is kept as text for the caller to log.
 */
#include "lumend/src/manager/LimitDecision.hpp"

#include "lumend/src/manager/LimitConversion.hpp"

namespace charging {

namespace {

// A limit that caps others, and what it is called in the log.
struct Cap {
    Limit limit;
    const char* kind;
};

// Lowers `candidate` to every cap above it, converted into its unit.
void applyCaps(Limit& candidate, const std::vector<Cap>& caps, std::int32_t voltage_V,
               std::vector<std::string>& reductions)
{
    // Each cap meets the value already lowered, so the lowest wins in any order. At 230 V and 3
    // phases a cap of 11040000 mW becomes 16000 mA and lowers a 20000 mA candidate to that.
    for (const auto& cap : caps) {
        const std::int32_t converted =
            convertLimit(cap.limit.limit, cap.limit.unit, candidate.unit, voltage_V, candidate.numberPhases);
        if (candidate.limit <= converted)
            continue;
        reductions.push_back("Reducing limit " + std::to_string(candidate.limit) + " " + toString(candidate.unit) +
                             " to " + std::to_string(converted) + " " + toString(candidate.unit) + " (" +
                             cap.kind + ")");
        candidate.limit = converted;
    }
}

}  // namespace

std::vector<Decision> decideLimits(const std::vector<PurposeLimits>& found, std::int32_t voltage_V)
{
    std::vector<Decision> decisions(found.size());
    std::vector<Cap> stationCaps;
    for (std::size_t index = 0; index < found.size(); ++index) {
        std::optional<Limit> candidate;
        // No break here: a later purpose must overwrite an earlier one.
        for (const auto& limit : found[index])
            if (limit)
                candidate = limit;

        const auto& ownMax = found[index][orderOf(ChargingProfilePurpose::ChargingStationMaxProfile)];
        const auto& ownExternal = found[index][orderOf(ChargingProfilePurpose::ChargingStationExternalConstraints)];
        if (index == 0 && ownMax)
            stationCaps.push_back({*ownMax, "max. limit"});
        if (index == 0 && ownExternal)
            stationCaps.push_back({*ownExternal, "external constraints"});
        // A copy, so that a board's own constraints don't reach the next boards.
        std::vector<Cap> caps = stationCaps;
        if (index != 0 && ownExternal)
            caps.push_back({*ownExternal, "external constraints"});

        Decision& decision = decisions[index];
        if (candidate) {
            applyCaps(*candidate, caps, voltage_V, decision.reductions);
            decision.limit = candidate;
        } else if (index != 0 && decisions[0].limit) {
            // Already capped in the station's pass, so no caps are applied again.
            decision.limit = decisions[0].limit;
            decision.stationDefault = true;
        }
    }
    return decisions;
}

}  // namespace charging
