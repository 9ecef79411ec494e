#pragma once

#include "lumend/src/util/Clock.hpp"

#include <glibmm/ustring.h>
#include <glibmm/variant.h>

#include <cstdint>
#include <map>
#include <vector>

namespace charging {

// The answer of GetCompositeSchedule: the schedule of one board over a time
// window, in the requested rate unit. A value; no lock, no shared state.
class CompositeSchedule {
public:
    using Options = std::map<Glib::ustring, Glib::VariantBase>;

    struct Period {
        std::uint32_t startPeriod = 0;  // seconds from scheduleStart
        std::int32_t limit = 0;         // in the schedule's unit
        Options options;                // "numberPhases" (u)
    };

    // An empty schedule starting at `scheduleStart` (seconds since the
    // epoch) in `chargingRateUnit` (0 mW, 1 mA); `maxLimit` is the board's
    // maximum in that unit.
    CompositeSchedule(EpochSeconds scheduleStart, std::uint32_t chargingRateUnit, std::int32_t maxLimit);

    // Appends a period whose options hold "numberPhases" = numberPhases.
    void addPeriod(std::uint32_t startPeriod, std::int32_t limit, std::uint32_t numberPhases);

    // Sets an entry of `infos` ("duration" as u, "minChargingRate" as d).
    void setInfo(const Glib::ustring& key, const Glib::VariantBase& value);

    EpochSeconds scheduleStart() const { return scheduleStart_; }
    std::uint32_t chargingRateUnit() const { return chargingRateUnit_; }
    std::int32_t maxLimit() const { return maxLimit_; }
    const std::vector<Period>& periods() const { return periods_; }
    const Options& infos() const { return infos_; }

    // The D-Bus form (u scheduleStart, u unit, a(uia{sv}) periods, a{sv}
    // infos). Without periods it carries one: (0, maxLimit,
    // {"numberPhases": 3}). A start beyond the range of u is clamped.
    Glib::VariantContainerBase toVariant() const;

private:
    EpochSeconds scheduleStart_;
    std::uint32_t chargingRateUnit_;
    std::int32_t maxLimit_;
    std::vector<Period> periods_;
    Options infos_;
};

}  // namespace charging
