#include "lumend/src/manager/CompositeSchedule.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

namespace charging {

namespace {

using PeriodTuple = std::tuple<guint32, gint32, std::map<Glib::ustring, Glib::VariantBase>>;
using ScheduleTuple = std::tuple<guint32, guint32, std::vector<PeriodTuple>, std::map<Glib::ustring, Glib::VariantBase>>;

CompositeSchedule::Options phasesOption(std::uint32_t numberPhases)
{
    return {{"numberPhases", Glib::Variant<guint32>::create(numberPhases)}};
}

}  // namespace

CompositeSchedule::CompositeSchedule(EpochSeconds scheduleStart, std::uint32_t chargingRateUnit,
                                     std::int32_t maxLimit)
    : scheduleStart_(scheduleStart), chargingRateUnit_(chargingRateUnit), maxLimit_(maxLimit)
{
}

void CompositeSchedule::addPeriod(std::uint32_t startPeriod, std::int32_t limit, std::uint32_t numberPhases)
{
    periods_.push_back(Period{startPeriod, limit, phasesOption(numberPhases)});
}

void CompositeSchedule::setInfo(const Glib::ustring& key, const Glib::VariantBase& value) { infos_[key] = value; }

Glib::VariantContainerBase CompositeSchedule::toVariant() const
{
    std::vector<PeriodTuple> periods;
    for (const auto& period : periods_)
        periods.emplace_back(period.startPeriod, period.limit, period.options);
    if (periods.empty())
        periods.emplace_back(0, maxLimit_, phasesOption(3));
    const auto start = static_cast<guint32>(
        std::clamp<EpochSeconds>(scheduleStart_, 0, std::numeric_limits<guint32>::max()));
    return Glib::Variant<ScheduleTuple>::create(ScheduleTuple(start, chargingRateUnit_, periods, infos_));
}

}  // namespace charging
