/*
 * Holds a schedule as plain data: start, unit and maximum are fixed at construction, periods
 * follow one by one.
 */
#include "lumend/src/manager/CompositeSchedule.hpp"

namespace charging {

CompositeSchedule::CompositeSchedule(EpochSeconds scheduleStart, std::uint32_t chargingRateUnit,
                                     std::optional<std::int32_t> maxLimit)
    : scheduleStart_(scheduleStart), chargingRateUnit_(chargingRateUnit), maxLimit_(maxLimit)
{
}

void CompositeSchedule::addPeriod(std::uint32_t startPeriod, std::int32_t limit, std::uint32_t numberPhases)
{
    // Nothing is sorted or checked, so call order is kept.
    periods_.push_back(Period{startPeriod, limit, numberPhases});
}

}  // namespace charging
