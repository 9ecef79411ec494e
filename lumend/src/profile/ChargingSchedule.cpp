/*
 * Converts a schedule between its D-Bus tuple, its property tree and the struct. Both readers
 * build the periods through the constructors of ChargingSchedulePeriod and leave absent options
 * unset. Only the D-Bus reader sorts, so for a tree the order of the periods is the writer's
 * responsibility. That order matters because ChargingProfile::activePeriodIndex() takes the last
 * period that has begun.
 */
#include "lumend/src/profile/ChargingSchedule.hpp"

#include "framework/Logger.hpp"
#include "lumend/src/profile/VariantReading.hpp"
#include "lumend/src/util/TreeValues.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <typeinfo>

namespace charging {

namespace {

template <typename T>
std::optional<EpochSeconds> widened(const std::optional<T>& value)
{
    return value ? std::optional<EpochSeconds>(static_cast<EpochSeconds>(*value)) : std::nullopt;
}

}  // namespace

ChargingSchedule::ChargingSchedule(const Glib::VariantBase& tuple)
{
    try {
        variant::requireType(tuple, "(ua(uia{sv})a{sv})");
        const auto members = variant::container(tuple);
        chargingRateUnit = static_cast<ChargingRateUnit>(variant::exact<guint32>(variant::child(members, 0)));
        const auto periods = variant::container(variant::child(members, 1));
        const gsize count = periods.get_n_children();
        chargingSchedulePeriod.reserve(count);
        for (gsize i = 0; i < count; ++i)
            chargingSchedulePeriod.emplace_back(variant::child(periods, i));
        // For starts 1800 and 0 at offset 2000, the unsorted list would give the period from 0;
        // sorted, the one from 1800 applies. The stable sort keeps the sender's order for equal
        // starts, so the one sent last wins.
        std::stable_sort(chargingSchedulePeriod.begin(), chargingSchedulePeriod.end(),
                         [](const ChargingSchedulePeriod& a, const ChargingSchedulePeriod& b) {
                             return a.startPeriod < b.startPeriod;
                         });
        const auto options = variant::container(variant::child(members, 2));
        duration = widened(variant::optionalEntry<guint32>(options, "duration"));
        startSchedule = widened(variant::optionalEntry<guint32>(options, "startSchedule"));
        minChargingRate = variant::optionalEntry<double>(options, "minChargingRate");
    } catch (...) {
        WALLBOX_LOG(LOG_DEBUG, "Could not parse schedule from variant ... ");
        // Replaces whatever was thrown, also by a period. The profile's decoder catches this
        // exception in turn and adds its own log line.
        throw std::exception();
    }
}

ChargingSchedule::ChargingSchedule(const boost::property_tree::ptree& tree)
    : chargingRateUnit(static_cast<ChargingRateUnit>(tree::requiredValue<std::uint32_t>(tree, "chargingRateUnit")))
{
    // Elements of a JSON array have empty keys in the tree, so only the value of the pair is used.
    for (const auto& element : tree::requiredChild(tree, "chargingSchedulePeriod"))
        chargingSchedulePeriod.emplace_back(element.second);
    duration = widened(tree::optionalValue<std::uint32_t>(tree, "duration"));
    startSchedule = widened(tree::optionalValue<std::uint32_t>(tree, "startSchedule"));
    minChargingRate = tree::optionalValue<double>(tree, "minChargingRate");
}

boost::property_tree::ptree ChargingSchedule::toPropertyTree() const
{
    using boost::property_tree::ptree;
    ptree tree;
    if (duration)
        tree.push_back({"duration", ptree(std::to_string(*duration))});
    if (startSchedule)
        tree.push_back({"startSchedule", ptree(std::to_string(*startSchedule))});
    tree.push_back({"chargingRateUnit", ptree(std::to_string(toNumber(chargingRateUnit)))});
    ptree periods;  // no children: written as ""
    // The empty key makes write_json print the children as an array rather than as an object.
    for (const auto& period : chargingSchedulePeriod)
        periods.push_back({"", period.toPropertyTree()});
    tree.push_back({"chargingSchedulePeriod", periods});
    if (minChargingRate) {
        ptree rate;
        // put_value keeps small fractions that std::to_string would cut after six decimals:
        // 0.0000004 would become 0.000000.
        rate.put_value(*minChargingRate);
        tree.push_back({"minChargingRate", rate});
    }
    return tree;
}

bool ChargingSchedule::operator==(const ChargingSchedule& other) const
{
    // The minimum rate is compared exactly, without a tolerance, and a NaN makes a schedule
    // unequal even to itself.
    return chargingRateUnit == other.chargingRateUnit && chargingSchedulePeriod == other.chargingSchedulePeriod &&
           duration == other.duration && startSchedule == other.startSchedule &&
           minChargingRate == other.minChargingRate;
}

}  // namespace charging
