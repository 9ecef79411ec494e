#pragma once

// Call arguments of the lumend interfaces, built from GVariant text.

#include "DBusCall.hpp"

#include <glibmm/variant.h>

#include <cstdint>
#include <string>

namespace lumend::test {

// Purposes and rate units of a charging profile.
enum Purpose : unsigned { ExternalConstraints = 0, StationMax = 1, TxDefault = 2, Tx = 3 };
enum RateUnit : unsigned { Power_mW = 0, Current_mA = 1 };

// One Absolute profile element (uuuu(ua(uia{sv})a{sv})a{sv}) with one period
// of `limit` from offset 0; `options` is its last a{sv} (e.g.
// "{'validTo': <uint32 1700000000>}").
inline std::string profileElement(unsigned id, unsigned stackLevel, Purpose purpose, RateUnit unit, int limit,
                                  const std::string& options = "@a{sv} {}")
{
    return "(uint32 " + std::to_string(id) + ", uint32 " + std::to_string(stackLevel) + ", uint32 " +
           std::to_string(static_cast<unsigned>(purpose)) + ", uint32 0, (uint32 " +
           std::to_string(static_cast<unsigned>(unit)) + ", [(uint32 0, " + std::to_string(limit) +
           ", @a{sv} {})], @a{sv} {}), " + options + ")";
}

// The argument tuple of AddChargingProfiles with one element.
inline Glib::VariantContainerBase addArgument(const std::string& element)
{
    return testtools::parsedTuple("([" + element + "],)");
}

// The argument tuple of RemoveChargingProfiles with the queries given as
// GVariant text of a{sv} dictionaries, e.g. "{'chargingProfileId': <uint32 7>}".
inline Glib::VariantContainerBase removeArgument(const std::string& queries)
{
    return testtools::parsedTuple("(@aa{sv} [" + queries + "],)");
}

// One TxDefaultProfile (purpose 2) of `limit` mA from offset 0, as the one
// element of an AddChargingProfiles argument tuple.
inline std::string txDefaultProfileArgument(unsigned id, int limit)
{
    return "([(uint32 " + std::to_string(id) + ", uint32 1, uint32 2, uint32 0, (uint32 1, [(uint32 0, " +
           std::to_string(limit) + ", @a{sv} {})], @a{sv} {}), @a{sv} {})],)";
}

// The limit of the first period of a GetCompositeSchedule answer (u start,
// u unit, a(uia{sv}) periods, a{sv} infos): without profiles the board's
// maximum as lumend read it from tessard.
inline std::int32_t scheduleMaximum(const Glib::VariantContainerBase& schedule)
{
    Glib::VariantContainerBase periods;
    schedule.get_child(periods, 2);
    Glib::VariantContainerBase first;
    periods.get_child(first, 0);
    Glib::Variant<gint32> limit;
    first.get_child(limit, 1);
    return limit.get();
}

}  // namespace lumend::test
