// quellan's profile records, decoded by lumend's own decoder: every field
// must arrive where lumend looks for it.
#include "dbus/ChargingProfile.hpp"

#include "lumend/src/profile/ChargingProfile.hpp"

#include <gtest/gtest.h>

namespace {

// The record takes the way it takes between the two programs: quellan's encoder writes the variant
// and lumend's constructor reads it. A key name or value type on which the two disagree then shows
// as a missing or wrong field, which quellan's encoder compared with itself could not show.
charging::ChargingProfile decoded(const dbus::ChargingProfile& profile)
{
    return charging::ChargingProfile(dbus::profileToVariant(profile));
}

// Neighbouring numbers differ where a mix-up is likely: id 7 against stack level 3, purpose 2
// against kind 1, and a schedule start 100 seconds after validFrom. A value decoded into the wrong
// field therefore fails its comparison.
TEST(LumendDecoder, ReadsEveryFieldOfAProfileWithAllOptionsSet)
{
    dbus::ChargingProfile sent;
    sent.profileId = 7;
    sent.stackLevel = 3;
    sent.purpose = 2;
    sent.kind = 1;
    sent.transactionId = 42;
    sent.recurrencyKind = 1;
    sent.validFrom = 1700000000;
    sent.validTo = 1700086400;
    sent.schedule.rateUnit = dbus::rateUnitCurrent_mA;
    sent.schedule.duration = 7200;
    sent.schedule.startSchedule = 1700000100;
    sent.schedule.minChargingRate = 6.5;
    // The last period leaves its third value out, so one list covers both forms. It must equal a
    // period built from two arguments, not one with a zero in third place.
    sent.schedule.periods = {{0, 16000, 3}, {600, 10000, 1}, {1200, 6000, std::nullopt}};

    const auto profile = decoded(sent);
    EXPECT_EQ(profile.chargingProfileId, 7u);
    EXPECT_EQ(profile.stackLevel, 3u);
    EXPECT_EQ(static_cast<uint32_t>(profile.chargingProfilePurpose), 2u);
    EXPECT_EQ(static_cast<uint32_t>(profile.chargingProfileKind), 1u);
    // ASSERT ends the test when the option is missing; with EXPECT the next line would dereference
    // an empty optional, which is undefined.
    ASSERT_TRUE(profile.transactionId.has_value());
    EXPECT_EQ(*profile.transactionId, 42u);
    ASSERT_TRUE(profile.recurrencyKind.has_value());
    EXPECT_EQ(static_cast<uint32_t>(*profile.recurrencyKind), 1u);
    ASSERT_TRUE(profile.validFrom.has_value());
    EXPECT_EQ(static_cast<int64_t>(*profile.validFrom), 1700000000);
    ASSERT_TRUE(profile.validTo.has_value());
    EXPECT_EQ(static_cast<int64_t>(*profile.validTo), 1700086400);

    const auto& schedule = profile.chargingSchedule;
    EXPECT_EQ(static_cast<uint32_t>(schedule.chargingRateUnit), 1u);
    ASSERT_TRUE(schedule.duration.has_value());
    EXPECT_EQ(static_cast<int64_t>(*schedule.duration), 7200);
    ASSERT_TRUE(schedule.startSchedule.has_value());
    EXPECT_EQ(static_cast<int64_t>(*schedule.startSchedule), 1700000100);
    ASSERT_TRUE(schedule.minChargingRate.has_value());
    EXPECT_DOUBLE_EQ(*schedule.minChargingRate, 6.5);
    ASSERT_EQ(schedule.chargingSchedulePeriod.size(), 3u);
    EXPECT_EQ(schedule.chargingSchedulePeriod[0], charging::ChargingSchedulePeriod(0, 16000, 3));
    EXPECT_EQ(schedule.chargingSchedulePeriod[1], charging::ChargingSchedulePeriod(600, 10000, 1));
    EXPECT_EQ(schedule.chargingSchedulePeriod[2], charging::ChargingSchedulePeriod(1200, 6000));
}

TEST(LumendDecoder, ReadsTheProfilesQuellanAddsAsSent)
{
    struct Case {
        const char* name;
        dbus::ChargingProfile sent;
        uint32_t id, stackLevel, unit;
        int32_t limit;
        bool startSchedule;
    };
    // The unit column is 1 for the profiles given in mA and 0 for ChargePower. For example,
    // safeCurrentProfile(6000) must arrive with id 2, stack level 2, unit 1 and limit 6000, and it
    // is the one row that carries a schedule start.
    const Case cases[] = {
        {"load management", dbus::dlmProfile(12000), 0, 1, 1, 12000, false},
        {"safe current", dbus::safeCurrentProfile(6000), 2, 2, 1, 6000, true},
        {"ChargePower", dbus::chargePowerProfile(11000000), 1, 1, 0, 11000000, false},
        {"CurrentLimit", dbus::currentLimitProfile(16000), 0, 1, 1, 16000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto profile = decoded(c.sent);
        EXPECT_EQ(profile.chargingProfileId, c.id);
        EXPECT_EQ(profile.stackLevel, c.stackLevel);
        EXPECT_EQ(static_cast<uint32_t>(profile.chargingProfilePurpose), 0u);
        EXPECT_EQ(static_cast<uint32_t>(profile.chargingProfileKind), 0u);
        EXPECT_EQ(static_cast<uint32_t>(profile.chargingSchedule.chargingRateUnit), c.unit);
        // Element 0 is read next, so an empty list has to end the test here.
        ASSERT_EQ(profile.chargingSchedule.chargingSchedulePeriod.size(), 1u);
        EXPECT_EQ(profile.chargingSchedule.chargingSchedulePeriod[0], charging::ChargingSchedulePeriod(0, c.limit));
        EXPECT_EQ(profile.chargingSchedule.startSchedule.has_value(), c.startSchedule);
        // Options that were not set must stay absent. An encoder that wrote them as 0 would make
        // them present on lumend's side and fail these checks.
        EXPECT_FALSE(profile.transactionId.has_value());
        EXPECT_FALSE(profile.recurrencyKind.has_value());
        EXPECT_FALSE(profile.validFrom.has_value());
        EXPECT_FALSE(profile.validTo.has_value());
        EXPECT_FALSE(profile.chargingSchedule.duration.has_value());
        EXPECT_FALSE(profile.chargingSchedule.minChargingRate.has_value());
    }
}

}  // namespace
