/*
 * Converts one schedule period between its D-Bus tuple, its JSON object and the three fields. The
 * tuple decoder folds every failure into one plain std::exception, while the tree decoder lets the
 * property tree's own errors pass to the caller. What toPropertyTree writes, the tree constructor
 * reads back as an equal period.
 */
#include "lumend/src/profile/ChargingSchedulePeriod.hpp"

#include "framework/Logger.hpp"
#include "lumend/src/profile/VariantReading.hpp"
#include "lumend/src/util/TreeValues.hpp"

#include <exception>
#include <string>
#include <typeinfo>

namespace charging {

ChargingSchedulePeriod::ChargingSchedulePeriod(std::uint32_t startPeriod_s, std::int32_t limitValue,
                                               std::optional<std::uint32_t> phases)
    : startPeriod(startPeriod_s), limit(limitValue), numberPhases(phases)
{
}

ChargingSchedulePeriod::ChargingSchedulePeriod(const Glib::VariantBase& tuple)
{
    try {
        // With the whole type checked first, all three members exist with their types; only the
        // numberPhases entry can still hold a wrong one.
        variant::requireType(tuple, "(uia{sv})");
        const auto members = variant::container(tuple);
        startPeriod = variant::exact<guint32>(variant::child(members, 0));
        limit = variant::exact<gint32>(variant::child(members, 1));
        const auto options = variant::container(variant::child(members, 2));
        numberPhases = variant::optionalEntry<guint32>(options, "numberPhases");
    } catch (...) {
        WALLBOX_LOG(LOG_DEBUG, "Could not parse period from variant ... ");
        throw std::exception();
    }
}

ChargingSchedulePeriod::ChargingSchedulePeriod(const boost::property_tree::ptree& tree)
    : startPeriod(tree::requiredValue<std::uint32_t>(tree, "startPeriod")),
      limit(tree::requiredValue<std::int32_t>(tree, "limit")),
      numberPhases(tree::optionalValue<std::uint32_t>(tree, "numberPhases"))
{
}

boost::property_tree::ptree ChargingSchedulePeriod::toPropertyTree() const
{
    using boost::property_tree::ptree;
    ptree tree;
    // push_back appends, so the members are written in this order.
    tree.push_back({"startPeriod", ptree(std::to_string(startPeriod))});
    tree.push_back({"limit", ptree(std::to_string(limit))});
    if (numberPhases)
        tree.push_back({"numberPhases", ptree(std::to_string(*numberPhases))});
    return tree;
}

bool ChargingSchedulePeriod::operator==(const ChargingSchedulePeriod& other) const
{
    // An unset numberPhases equals only another unset one: empty and 3 differ, although 3 is
    // defaultNumberPhases.
    return startPeriod == other.startPeriod && limit == other.limit && numberPhases == other.numberPhases;
}

}  // namespace charging
