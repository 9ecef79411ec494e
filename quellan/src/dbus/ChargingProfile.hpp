#pragma once

// The charging profiles quellan sends to lumend (AddChargingProfiles) and
// the queries it removes them with (RemoveChargingProfiles), as plain
// records and their D-Bus values.
//
// Profile D-Bus type (one element of the a(...) argument):
//   (u id, u stackLevel, u purpose, u kind,
//    (u rateUnit, a(u start, i limit, a{sv} {"numberPhases": u}),
//     a{sv} {"duration": u, "startSchedule": u, "minChargingRate": d}),
//    a{sv} {"transactionId": u, "recurrencyKind": u, "validFrom": u, "validTo": u})
// Only the optional fields that are set appear in the dictionaries.

#include <cstdint>
#include <glibmm/ustring.h>
#include <glibmm/variant.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dbus {

struct ChargingSchedulePeriod {
    uint32_t start = 0;  // s from the schedule's start
    int32_t limit = 0;   // in the schedule's rate unit (mW or mA)
    std::optional<uint32_t> numberPhases;
};

struct ChargingSchedule {
    uint32_t rateUnit = 0;  // 0 power in mW, 1 current in mA
    std::vector<ChargingSchedulePeriod> periods;
    std::optional<uint32_t> duration;       // s
    std::optional<uint32_t> startSchedule;  // s since the epoch
    std::optional<double> minChargingRate;
};

struct ChargingProfile {
    uint32_t profileId = 0;
    uint32_t stackLevel = 0;
    uint32_t purpose = 0;  // 0 ChargingStationExternalConstraints
    uint32_t kind = 0;     // 0 Absolute
    ChargingSchedule schedule;
    std::optional<uint32_t> transactionId;
    std::optional<uint32_t> recurrencyKind;
    std::optional<uint32_t> validFrom;  // s since the epoch
    std::optional<uint32_t> validTo;    // s since the epoch
};

// Rate units and the one purpose quellan uses.
inline constexpr uint32_t rateUnitPower_mW = 0;
inline constexpr uint32_t rateUnitCurrent_mA = 1;
inline constexpr uint32_t purposeExternalConstraints = 0;

using VariantDict = std::map<Glib::ustring, Glib::VariantBase>;

// The profile's dictionary: "transactionId", "recurrencyKind", "validFrom",
// "validTo" (u each) for the fields that are set.
VariantDict profileOptionalFields(const ChargingProfile& profile);
// The schedule's dictionary: "duration" (u), "startSchedule" (u),
// "minChargingRate" (d) for the fields that are set.
VariantDict scheduleOptionalFields(const ChargingSchedule& schedule);
// (rateUnit, [(start, limit, {"numberPhases"})...], schedule dictionary).
Glib::VariantBase scheduleToVariant(const ChargingSchedule& schedule);
// One profile as (uuuu(ua(uia{sv})a{sv})a{sv}).
Glib::VariantBase profileToVariant(const ChargingProfile& profile);
// The parameters of AddChargingProfiles: ((a(uuuu(ua(uia{sv})a{sv})a{sv}))).
Glib::VariantContainerBase addChargingProfilesParameters(const std::vector<ChargingProfile>& profiles);
// The parameters of RemoveChargingProfiles with one query: ((aa{sv})).
Glib::VariantContainerBase removeChargingProfilesParameters(const VariantDict& query);
// The same with several queries, which lumend applies in order.
Glib::VariantContainerBase removeChargingProfilesParameters(const std::vector<VariantDict>& queries);

// The profiles quellan adds; each has purpose 0, kind 0 and one period from 0.
// Load management: id 0, stack level 1, current in mA.
ChargingProfile dlmProfile(int32_t limit_mA);
// Safe current: id 2, stack level 2, current in mA, schedule start 0.
ChargingProfile safeCurrentProfile(int32_t limit_mA);
// Modbus ChargePower register: id 1, stack level 1, power in mW.
ChargingProfile chargePowerProfile(int32_t limit_mW);
// Modbus CurrentLimit register: id 0, stack level 1, current in mA.
ChargingProfile currentLimitProfile(int32_t limit_mA);

// Queries: {"chargingProfileId": u 2} (the safe-current profile),
// {"chargingProfileId": u 0} (load management's profile, which the
// CurrentLimit register's replaces) and {"chargingProfilePurpose": u 0}
// (every profile quellan adds).
VariantDict safeCurrentRemovalQuery();
VariantDict dlmRemovalQuery();
VariantDict purposeRemovalQuery();
// {"chargingProfileId": u id}.
VariantDict idRemovalQuery(uint32_t id);

// What a call to lumend sets, as the key of its wish in the lane to lumend:
// two calls share a key when the later one replaces all of the earlier
// one's effect. lumend replaces a profile of the same id or of the same stack
// level and purpose, so an add sets the slot of its profiles' stack levels
// and purposes ("profile slot <stack level>/<purpose>"; ids 0 and 1 share
// stack level 1). A removal of the safe current (id 2, the one profile
// quellan keeps at its slot) empties that slot; any other removal is a key of
// its own (its queries), which only the same removal shares.
std::string additionKey(const std::vector<ChargingProfile>& profiles);
std::string removalKey(const std::vector<VariantDict>& queries);

}  // namespace dbus
