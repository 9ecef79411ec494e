#pragma once

// Building blocks of the profile tests: fixed instants, a plain profile to
// edit, D-Bus values written in GVariant text form, JSON texts as trees.

#include "lumend/src/profile/ChargingProfile.hpp"

#include "DBusCall.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <glibmm/variant.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>

namespace charging {

// Readable failure messages of gtest.
inline void PrintTo(const ChargingProfile& profile, std::ostream* out) { *out << profile.toJson(); }
inline void PrintTo(const ChargingSchedulePeriod& period, std::ostream* out)
{
    *out << "(" << period.startPeriod << ", " << period.limit << ", "
         << (period.numberPhases ? std::to_string(*period.numberPhases) : "-") << ")";
}

}  // namespace charging

namespace lumendtest {

using charging::ChargingProfile;
using charging::ChargingSchedulePeriod;
using charging::EpochSeconds;

// 2024-03-05 00:00:00 UTC.
inline constexpr EpochSeconds T0 = 1709596800;
// 2040-06-01 00:00:00 UTC: after the end of signed 32-bit time.
inline constexpr EpochSeconds T2040 = 2222121600;

// An Absolute current profile (id 1, stack level 0, purpose
// ChargingStationExternalConstraints) with one period (0, 16000 mA), changed
// by `edit`.
inline ChargingProfile profileWith(const std::function<void(ChargingProfile&)>& edit = {})
{
    ChargingProfile profile;
    profile.chargingProfileId = 1;
    profile.chargingSchedule.chargingRateUnit = charging::ChargingRateUnit::Current;
    profile.chargingSchedule.chargingSchedulePeriod = {ChargingSchedulePeriod(0, 16000)};
    if (edit)
        edit(profile);
    return profile;
}

// A D-Bus value of the type `type` from its GVariant text form, e.g.
// variantOf("(uia{sv})", "(0, 16000, {'numberPhases': <uint32 3>})").
inline Glib::VariantBase variantOf(const std::string& type, const std::string& text)
{
    return testtools::parsedTuple("(" + text + ",)", ("(" + type + ")").c_str()).get_child(0);
}

inline constexpr const char* profileType = "(uuuu(ua(uia{sv})a{sv})a{sv})";

// A JSON text as a property tree.
inline boost::property_tree::ptree treeOf(const std::string& json)
{
    std::istringstream in(json);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

}  // namespace lumendtest
