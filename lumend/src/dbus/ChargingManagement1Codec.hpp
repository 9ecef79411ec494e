#pragma once

// The D-Bus forms of the ChargingManagement1 arguments and answers, and the
// hand-over of decoded arguments to the profile manager.
//
//   AddChargingProfiles     a(uuuu(ua(uia{sv})a{sv})a{sv})  -> charging::ChargingProfile each
//   RemoveChargingProfiles  aa{sv}                          -> charging::ProfileQuery each
//   GetCompositeSchedule    charging::CompositeSchedule     -> (uua(uia{sv})a{sv})
//
// Values are read type-exactly (charging::variant): a dictionary value of
// another type fails with std::bad_cast, a profile that cannot be decoded
// with the profile decoder's exception.

#include "lumend/src/manager/ChargingManager1.hpp"

#include <glibmm/variant.h>

namespace dbus {

// AddChargingProfiles of `board`: decodes the elements of the array
// `profiles` in order and hands those before the first undecodable one to
// `manager`, then throws that element's decoding error. So the profiles
// before a failing element are added (and saved) whichever of them fails,
// and a refusal of the manager comes before a later decoding error. Throws
// std::bad_cast, without calling the manager, when `profiles` is no array.
void addChargingProfiles(charging::ChargingManager1& manager, const Glib::VariantBase& profiles, unsigned board);

// RemoveChargingProfiles of `board`, the same way for the aa{sv} array
// `queries` (each decoded by decodeQuery).
void removeChargingProfiles(charging::ChargingManager1& manager, const Glib::VariantBase& queries, unsigned board);

// One a{sv} query: "chargingProfileId", else "chargingProfilePurpose" and
// "stackLevel", each 'u' and each optional; with an id the other keys are
// not read. Other keys are ignored. Throws std::bad_cast for a value of
// another type or a query that is no a{sv}.
charging::ProfileQuery decodeQuery(const Glib::VariantBase& query);

// The (uua(uia{sv})a{sv}) answer of GetCompositeSchedule: scheduleStart
// (clamped to the range of 'u'), unit, the periods (u startPeriod, i limit,
// {"numberPhases": u}), and the infos ("duration" u, "minChargingRate" d,
// each when set). A schedule without periods carries one: (0, maxLimit,
// {"numberPhases": 3}); std::runtime_error when its maxLimit is not known.
Glib::VariantContainerBase compositeScheduleVariant(const charging::CompositeSchedule& schedule);

}  // namespace dbus
