#pragma once

#include "lumend/src/util/Clock.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace charging {

// The answer of GetCompositeSchedule: the schedule of one board over a time
// window, in the requested rate unit. A value; no lock, no shared state.
class CompositeSchedule {
public:
    struct Period {
        std::uint32_t startPeriod = 0;   // seconds from scheduleStart
        std::int32_t limit = 0;          // in the schedule's unit
        std::uint32_t numberPhases = 0;
    };

    // What the answer tells besides its periods; an unset entry is left out.
    struct Infos {
        std::optional<std::uint32_t> duration;  // the requested duration, seconds
        std::optional<double> minChargingRate;  // of the profile the schedule comes from
    };

    // An empty schedule starting at `scheduleStart` (seconds since the
    // epoch) in `chargingRateUnit` (0 mW, 1 mA); `maxLimit` is the board's
    // maximum in that unit, none when tessard did not give it (a schedule
    // without periods cannot be answered then).
    CompositeSchedule(EpochSeconds scheduleStart, std::uint32_t chargingRateUnit,
                      std::optional<std::int32_t> maxLimit);

    // Appends a period.
    void addPeriod(std::uint32_t startPeriod, std::int32_t limit, std::uint32_t numberPhases);

    void setInfos(const Infos& infos) { infos_ = infos; }

    EpochSeconds scheduleStart() const { return scheduleStart_; }
    std::uint32_t chargingRateUnit() const { return chargingRateUnit_; }
    const std::optional<std::int32_t>& maxLimit() const { return maxLimit_; }
    // In the order added; empty when nothing limits the board in the window.
    const std::vector<Period>& periods() const { return periods_; }
    const Infos& infos() const { return infos_; }

private:
    EpochSeconds scheduleStart_;
    std::uint32_t chargingRateUnit_;
    std::optional<std::int32_t> maxLimit_;
    std::vector<Period> periods_;
    Infos infos_;
};

}  // namespace charging
