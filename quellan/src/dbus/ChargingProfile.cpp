/*
 * Builds the charging profiles and removal queries for lumend, turns them into D-Bus values and
 * names the key under which each call waits in the lane. Plain records come first and are
 * converted from the inside out: periods, schedule, profile, then the parameter tuple. The keys
 * rest on the same ids, stack levels and purposes as the profiles, so a change to one of these
 * numbers also changes which calls replace each other.
 */
#include "dbus/ChargingProfile.hpp"

namespace dbus {

namespace {

using PeriodTuple = std::tuple<guint32, gint32, VariantDict>;

Glib::VariantBase u(uint32_t value)
{
    return Glib::Variant<guint32>::create(value);
}

// The single period starts at 0 and no duration is set, so the schedule itself gives the limit no
// end.
ChargingProfile oneLimitProfile(uint32_t id, uint32_t stackLevel, uint32_t rateUnit, int32_t limit)
{
    ChargingProfile profile;
    profile.profileId = id;
    profile.stackLevel = stackLevel;
    profile.purpose = purposeExternalConstraints;
    profile.kind = 0;
    profile.schedule.rateUnit = rateUnit;
    profile.schedule.periods.push_back({0, limit, std::nullopt});
    return profile;
}

}  // namespace

VariantDict profileOptionalFields(const ChargingProfile& profile)
{
    VariantDict fields;
    // Tests whether the field is set, not its value: a set 0 is still sent.
    if (profile.transactionId)
        fields["transactionId"] = u(*profile.transactionId);
    if (profile.recurrencyKind)
        fields["recurrencyKind"] = u(*profile.recurrencyKind);
    if (profile.validFrom)
        fields["validFrom"] = u(*profile.validFrom);
    if (profile.validTo)
        fields["validTo"] = u(*profile.validTo);
    return fields;
}

VariantDict scheduleOptionalFields(const ChargingSchedule& schedule)
{
    VariantDict fields;
    if (schedule.duration)
        fields["duration"] = u(*schedule.duration);
    if (schedule.startSchedule)
        fields["startSchedule"] = u(*schedule.startSchedule);
    if (schedule.minChargingRate)
        fields["minChargingRate"] = Glib::Variant<double>::create(*schedule.minChargingRate);
    return fields;
}

Glib::VariantBase scheduleToVariant(const ChargingSchedule& schedule)
{
    std::vector<Glib::VariantBase> periods;
    for (const auto& period : schedule.periods) {
        VariantDict periodFields;
        if (period.numberPhases)
            periodFields["numberPhases"] = u(*period.numberPhases);
        periods.push_back(Glib::Variant<PeriodTuple>::create(PeriodTuple(period.start, period.limit, periodFields)));
    }
    // The element type is spelt out so that an empty array has it too.
    std::vector<GVariant*> children;
    // The raw pointers are borrowed from `periods`, which holds the references until
    // g_variant_new_array has taken its own.
    for (auto& period : periods)
        children.push_back(const_cast<GVariant*>(period.gobj()));
    GVariant* periodArray = g_variant_new_array(G_VARIANT_TYPE("(uia{sv})"), children.data(), children.size());
    // The new array is a floating reference that its VariantBase wrapper takes over, so nothing is
    // released by hand here.
    return Glib::VariantContainerBase::create_tuple(
        {u(schedule.rateUnit), Glib::VariantBase(periodArray), Glib::Variant<VariantDict>::create(scheduleOptionalFields(schedule))});
}

Glib::VariantBase profileToVariant(const ChargingProfile& profile)
{
    return Glib::VariantContainerBase::create_tuple(
        {u(profile.profileId), u(profile.stackLevel), u(profile.purpose), u(profile.kind),
         scheduleToVariant(profile.schedule), Glib::Variant<VariantDict>::create(profileOptionalFields(profile))});
}

Glib::VariantContainerBase addChargingProfilesParameters(const std::vector<ChargingProfile>& profiles)
{
    std::vector<GVariant*> children;
    // Owns the converted profiles while `children` points at them. Growth of this vector moves
    // only the wrappers, not the GVariants, so the earlier pointers stay valid.
    std::vector<Glib::VariantBase> keep;
    for (const auto& profile : profiles) {
        keep.push_back(profileToVariant(profile));
        children.push_back(const_cast<GVariant*>(keep.back().gobj()));
    }
    GVariant* array = g_variant_new_array(G_VARIANT_TYPE("(uuuu(ua(uia{sv})a{sv})a{sv})"), children.data(),
                                          children.size());
    // Parameters of a D-Bus method are a tuple even when there is one argument.
    return Glib::VariantContainerBase::create_tuple(Glib::VariantBase(array));
}

Glib::VariantContainerBase removeChargingProfilesParameters(const VariantDict& query)
{
    return removeChargingProfilesParameters(std::vector<VariantDict>{query});
}

Glib::VariantContainerBase removeChargingProfilesParameters(const std::vector<VariantDict>& queries)
{
    return Glib::VariantContainerBase::create_tuple(Glib::Variant<std::vector<VariantDict>>::create(queries));
}

ChargingProfile dlmProfile(int32_t limit_mA)
{
    return oneLimitProfile(0, 1, rateUnitCurrent_mA, limit_mA);
}

ChargingProfile safeCurrentProfile(int32_t limit_mA)
{
    auto profile = oneLimitProfile(2, 2, rateUnitCurrent_mA, limit_mA);
    // A set 0 differs from an unset field: it puts "startSchedule": 0 into the schedule's
    // dictionary.
    profile.schedule.startSchedule = 0;
    return profile;
}

ChargingProfile chargePowerProfile(int32_t limit_mW)
{
    return oneLimitProfile(1, 1, rateUnitPower_mW, limit_mW);
}

ChargingProfile currentLimitProfile(int32_t limit_mA)
{
    return oneLimitProfile(0, 1, rateUnitCurrent_mA, limit_mA);
}

VariantDict safeCurrentRemovalQuery()
{
    // Must stay the id given in safeCurrentProfile; otherwise removalKey no longer maps this query
    // to the safe current's slot.
    return idRemovalQuery(2);
}

VariantDict dlmRemovalQuery()
{
    return idRemovalQuery(0);
}

VariantDict idRemovalQuery(uint32_t id)
{
    return {{"chargingProfileId", u(id)}};
}

VariantDict purposeRemovalQuery()
{
    return {{"chargingProfilePurpose", u(0)}};
}

std::string additionKey(const std::vector<ChargingProfile>& profiles)
{
    // dlmProfile, currentLimitProfile and chargePowerProfile each give "profile slot 1/0",
    // safeCurrentProfile gives "profile slot 2/0". The order of a list counts.
    std::string key = "profile slot";
    for (const auto& profile : profiles)
        key += " " + std::to_string(profile.stackLevel) + "/" + std::to_string(profile.purpose);
    return key;
}

std::string removalKey(const std::vector<VariantDict>& queries)
{
    // The limit does not matter here; the id, stack level and purpose are what is used.
    const ChargingProfile safeCurrent = safeCurrentProfile(0);
    if (queries.size() == 1 && queries.front().size() == 1) {
        const auto id = queries.front().find("chargingProfileId");
        // The type is checked before the cast, which would throw std::bad_cast on anything but a
        // `u`.
        if (id != queries.front().end() && id->second.get_type_string() == "u" &&
            Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(id->second).get() == safeCurrent.profileId)
            return additionKey({safeCurrent});
    }
    // The printed queries are the key, so equal removals give equal text: dlmRemovalQuery gives
    // "removal ([{'chargingProfileId': <uint32 0>}],)".
    return "removal " + removeChargingProfilesParameters(queries).print(false);
}

}  // namespace dbus
