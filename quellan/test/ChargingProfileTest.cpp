/*
 * Pins down the exact D-Bus form of charging profiles and of the queries that remove them, and the
 * keys that decide which calls replace each other. Profiles come from the builder functions, are
 * turned into GLib variants and compared as printed text, so a changed type, field order or key
 * name fails a test. The key test compares keys with one another and never spells one out, so
 * their format may change freely.
 */
#include "dbus/ChargingProfile.hpp"

#include <gtest/gtest.h>

namespace {

// print(true) adds type annotations, so a field that changes from uint32 to int32 changes the
// text: "uint32 0" against a bare "0".
std::string printed(const Glib::VariantBase& value)
{
    return value.print(true).raw();
}

TEST(ChargingProfile, BuildsTheFourProfilesQuellanAdds)
{
    // Limits are whole thousandths of the unit: 16 A is 16000 and 11 kW is 11000000. The first
    // number inside the schedule is 1 for the three limits in ampere and 0 for the one in watt.
    struct Case {
        const char* name;
        dbus::ChargingProfile profile;
        const char* text;
    };
    const Case cases[] = {
        {"load management 16 A", dbus::dlmProfile(16000),
         "(uint32 0, uint32 1, uint32 0, uint32 0, (uint32 1, [(uint32 0, 16000, @a{sv} {})], @a{sv} {}), @a{sv} {})"},
        {"safe current 6 A", dbus::safeCurrentProfile(6000),
         "(uint32 2, uint32 2, uint32 0, uint32 0, (uint32 1, [(uint32 0, 6000, @a{sv} {})], "
         "{'startSchedule': <uint32 0>}), @a{sv} {})"},
        {"ChargePower 11 kW", dbus::chargePowerProfile(11000000),
         "(uint32 1, uint32 1, uint32 0, uint32 0, (uint32 0, [(uint32 0, 11000000, @a{sv} {})], @a{sv} {}), "
         "@a{sv} {})"},
        {"CurrentLimit 16 A", dbus::currentLimitProfile(16000),
         "(uint32 0, uint32 1, uint32 0, uint32 0, (uint32 1, [(uint32 0, 16000, @a{sv} {})], @a{sv} {}), @a{sv} {})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The profiles without optional values must still carry their empty a{sv} dictionaries,
        // since the signature has a fixed place for them.
        EXPECT_EQ(printed(dbus::profileToVariant(c.profile)), c.text);
    }
}

TEST(ChargingProfile, WrapsProfilesAsTheArgumentOfAddChargingProfiles)
{
    const auto parameters = dbus::addChargingProfilesParameters({dbus::dlmProfile(16000)});
    // The outermost parentheses are the tuple of call arguments; its single member is the array of
    // profiles.
    EXPECT_EQ(parameters.get_type_string(), "(a(uuuu(ua(uia{sv})a{sv})a{sv}))");
    EXPECT_EQ(printed(parameters),
              "([(uint32 0, uint32 1, uint32 0, uint32 0, (uint32 1, [(uint32 0, 16000, @a{sv} {})], @a{sv} {}), "
              "@a{sv} {})],)");
    // An empty array has no element to take its type from, so the element type must be stated when
    // it is built, or the call would not match the signature.
    EXPECT_EQ(dbus::addChargingProfilesParameters({}).get_type_string(), "(a(uuuu(ua(uia{sv})a{sv})a{sv}))");
}

TEST(ChargingProfile, WritesEveryOptionalFieldUnderItsKey)
{
    dbus::ChargingProfile profile = dbus::dlmProfile(10000);
    profile.transactionId = 7;
    profile.recurrencyKind = 1;
    profile.validFrom = 1700000000;
    profile.validTo = 1800000000;
    profile.schedule.duration = 3600;
    profile.schedule.startSchedule = 1700000100;
    profile.schedule.minChargingRate = 6.5;
    profile.schedule.periods[0].numberPhases = 3;
    // The second period leaves its number of phases out, so its dictionary stays empty while the
    // first one's has an entry.
    profile.schedule.periods.push_back({600, 8000, std::nullopt});
    // Keys are expected in alphabetical order, not in the order of the assignments above. Types
    // are printed for the first element of an array alone, hence the plain "(600, 8000, {})".
    EXPECT_EQ(printed(dbus::profileToVariant(profile)),
              "(uint32 0, uint32 1, uint32 0, uint32 0, (uint32 1, [(uint32 0, 10000, {'numberPhases': <uint32 3>}), "
              "(600, 8000, {})], {'duration': <uint32 3600>, 'minChargingRate': <6.5>, "
              "'startSchedule': <uint32 1700000100>}), {'recurrencyKind': <uint32 1>, "
              "'transactionId': <uint32 7>, 'validFrom': <uint32 1700000000>, 'validTo': <uint32 1800000000>})");
}

// One query selects by purpose 0, the other by id 2, the id that safeCurrentProfile puts in its
// first field.
TEST(ChargingProfile, BuildsTheTwoRemovalQueries)
{
    EXPECT_EQ(printed(dbus::removeChargingProfilesParameters(dbus::purposeRemovalQuery())),
              "([{'chargingProfilePurpose': <uint32 0>}],)");
    EXPECT_EQ(printed(dbus::removeChargingProfilesParameters(dbus::safeCurrentRemovalQuery())),
              "([{'chargingProfileId': <uint32 2>}],)");
}


// The calls that replace each other at lumend share the key of their wish
// in the lane to lumend; the others do not: the limits at stack level 1
// (load management's, CurrentLimit's, ChargePower's) are one slot, the safe
// current and its removal another, and a removal of id 0 (which leaves
// ChargePower's id 1 in place) or of everything is a key of its own.
TEST(ChargingProfile, CallsShareAKeyExactlyWhenTheLaterReplacesTheEarlier)
{
    // The amounts differ from those in the cases below (16000 against 10000), so equal keys also
    // show that the limit itself is not part of the key.
    const std::string limit = dbus::additionKey({dbus::dlmProfile(16000)});
    const std::string safe = dbus::additionKey({dbus::safeCurrentProfile(6000)});
    const struct {
        const char* name;
        std::string key;
        std::string expected;
    } cases[] = {
        {"CurrentLimit", dbus::additionKey({dbus::currentLimitProfile(10000)}), limit},
        {"ChargePower", dbus::additionKey({dbus::chargePowerProfile(11000000)}), limit},
        {"safe current removed", dbus::removalKey({dbus::safeCurrentRemovalQuery()}), safe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.key, c.expected);
    }
    EXPECT_NE(limit, safe);
    // The third query list contains the safe current's removal, yet must not get the key of that
    // removal alone: replacing one by the other would lose a removal.
    const std::string ownKeys[] = {dbus::removalKey({dbus::dlmRemovalQuery()}),
                                   dbus::removalKey({dbus::purposeRemovalQuery()}),
                                   dbus::removalKey({dbus::dlmRemovalQuery(), dbus::safeCurrentRemovalQuery()})};
    for (const std::string& own : ownKeys) {
        EXPECT_NE(own, limit);
        EXPECT_NE(own, safe);
    }
    EXPECT_NE(ownKeys[0], ownKeys[1]);
    EXPECT_NE(ownKeys[0], ownKeys[2]);
}

}  // namespace
