#pragma once

// The charging schedule of a profile: a rate unit, the periods and the
// optional start, length and minimum rate.

#include "lumend/src/profile/ChargingEnums.hpp"
#include "lumend/src/profile/ChargingSchedulePeriod.hpp"

#include <boost/property_tree/ptree.hpp>
#include <glibmm/variant.h>

#include <optional>
#include <vector>

namespace charging {

struct ChargingSchedule {
    // Unit of every period's limit.
    ChargingRateUnit chargingRateUnit = ChargingRateUnit::Power;
    // The periods, owned by value; may be empty. The D-Bus decoder sorts them
    // by ascending startPeriod, the reader of profiles.json keeps the order
    // of the file (which was written sorted).
    std::vector<ChargingSchedulePeriod> chargingSchedulePeriod;
    // Length of the schedule in seconds from its start; empty: no end.
    std::optional<Seconds> duration;
    // Start of the schedule; empty: the caller's fallback start applies.
    std::optional<EpochSeconds> startSchedule;
    // Minimum charging rate in the schedule's unit; kept and passed on only.
    std::optional<double> minChargingRate;

    ChargingSchedule() = default;

    // Decodes the D-Bus schedule tuple (ua(uia{sv})a{sv}): the unit, the
    // periods (each through the period decoder, then sorted by ascending
    // startPeriod; periods with the same start keep their order) and the dictionary with the optional "duration" ('u'),
    // "startSchedule" ('u') and "minChargingRate" ('d'); other keys are
    // ignored. The 'u' times are read as unsigned numbers (0 to 4294967295).
    // On any failure, also one of a period, it logs "Could not parse schedule
    // from variant ... " at debug priority and throws a plain std::exception.
    explicit ChargingSchedule(const Glib::VariantBase& tuple);

    // Decodes the "chargingSchedule" object of profiles.json. Required:
    // "chargingRateUnit" and "chargingSchedulePeriod" (each child of it is
    // one period, in file order; a member without children, such as "",
    // gives none). Optional "duration", "startSchedule" (unsigned 32-bit)
    // and "minChargingRate" (double) are left unset when their text does not
    // convert. Throws ptree_bad_path or ptree_bad_data as the period reader.
    explicit ChargingSchedule(const boost::property_tree::ptree& tree);

    // The schedule object of profiles.json: "duration" and "startSchedule"
    // when set, "chargingRateUnit", "chargingSchedulePeriod" (an array of the
    // period objects, or "" when there are none) and "minChargingRate" when
    // set.
    boost::property_tree::ptree toPropertyTree() const;

    bool operator==(const ChargingSchedule& other) const;
    bool operator!=(const ChargingSchedule& other) const { return !(*this == other); }
};

}  // namespace charging
