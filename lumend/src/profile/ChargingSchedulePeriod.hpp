#pragma once

// One period of a charging schedule: a limit that applies from an offset
// after the start of the schedule until the next period begins.

#include <boost/property_tree/ptree.hpp>
#include <glibmm/variant.h>

#include <cstdint>
#include <optional>

namespace charging {

struct ChargingSchedulePeriod {
    // The number of phases a limit is meant for when the sender gave none.
    static constexpr std::uint32_t defaultNumberPhases = 3;

    // Seconds after the start of the schedule at which the period begins.
    std::uint32_t startPeriod = 0;
    // The limit in the schedule's rate unit: mW for power, mA for current.
    std::int32_t limit = 0;
    // Phases the limit is meant for; empty when the sender gave none.
    std::optional<std::uint32_t> numberPhases;

    ChargingSchedulePeriod() = default;
    ChargingSchedulePeriod(std::uint32_t startPeriod_s, std::int32_t limitValue,
                           std::optional<std::uint32_t> phases = std::nullopt);

    // Decodes the D-Bus period tuple (uia{sv}): start, limit and the
    // dictionary with the optional "numberPhases" (type 'u'; other keys are
    // ignored). On any failure (another tuple type, "numberPhases" of another
    // type) it logs "Could not parse period from variant ... " at debug
    // priority and throws a plain std::exception.
    explicit ChargingSchedulePeriod(const Glib::VariantBase& tuple);

    // Decodes one period object of profiles.json: "startPeriod" (unsigned)
    // and "limit" (signed) are required, a "numberPhases" whose text is no
    // unsigned number is left unset. Throws ptree_bad_path for a missing and
    // ptree_bad_data for an unreadable required member.
    explicit ChargingSchedulePeriod(const boost::property_tree::ptree& tree);

    // The period object of profiles.json: "startPeriod", "limit" and, when
    // set, "numberPhases", each as the string of its decimal number.
    boost::property_tree::ptree toPropertyTree() const;

    bool operator==(const ChargingSchedulePeriod& other) const;
    bool operator!=(const ChargingSchedulePeriod& other) const { return !(*this == other); }
};

}  // namespace charging
