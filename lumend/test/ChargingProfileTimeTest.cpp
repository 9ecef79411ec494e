// The time logic of a charging profile and the comparisons the profile
// manager uses, with fixed instants.

#include "ProfileFixtures.hpp"

#include "lumend/src/profile/ChargingProfile.hpp"

#include <JournalCapture.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace {

using namespace lumendtest;
using charging::ChargingProfileKind;
using charging::ChargingProfilePurpose;
using charging::RecurrencyKind;
using charging::Seconds;

// The three periods 0, 600 and 1800 with the limits 100, 200 and 300.
std::vector<ChargingSchedulePeriod> threePeriods()
{
    // No phase count is given, so the cases using these periods expect 3 phases. The starts
    // ascend, and a period applies from its start until the next one begins: offset 599 still
    // gives 100 and offset 600 gives 200.
    return {ChargingSchedulePeriod(0, 100), ChargingSchedulePeriod(600, 200), ChargingSchedulePeriod(1800, 300)};
}

// What getActiveLimit is expected to hand out through its two output parameters: the limit and the
// number of phases.
struct Limit {
    std::int32_t limit;
    std::uint32_t numberPhases;
};

// One profile asked at one instant. Validity, activity and limit are separate answers with
// separate expectations, because a profile can be outside its validity and still count as active,
// or past its duration and still have a limit.
struct TimeCase {
    const char* name;
    ChargingProfile profile;
    // Takes effect only when the schedule has no startSchedule of its own. Cases that set one pass
    // -1 or another unrelated time here, so using the wrong start would give a different offset.
    EpochSeconds fallbackStart;  // the transaction start the evaluation passes
    EpochSeconds now;
    bool valid;
    bool active;
    // Does not depend on the active flag: a profile with duration 3600 asked at 3601 seconds is
    // inactive but still yields its 16 A. Callers therefore have to check activity separately.
    std::optional<Limit> limit;    // getActiveLimit; empty: no period applies
    // Left empty in the validity cases, which are not about the schedule. An offset of 0 is a real
    // expectation and is compared.
    std::optional<Seconds> offset;  // scheduleOffset from the effective start, when checked
};

class ChargingProfileTime : public ::testing::TestWithParam<TimeCase> {};

// Runs all queries for one TimeCase with the instants passed in, so no clock is involved and each
// result can be repeated.
TEST_P(ChargingProfileTime, AnswersAtAFixedTime)
{
    const TimeCase& c = GetParam();
    const ChargingProfile& p = c.profile;

    EXPECT_EQ(p.isValid(c.now), c.valid);
    EXPECT_EQ(p.isActive(c.fallbackStart, c.now), c.active);
    // isActive takes the fallback start, isActiveAt a start already worked out. Both ways must
    // agree, or callers that compute the start once would see another result.
    EXPECT_EQ(p.isActiveAt(p.effectiveStart(c.fallbackStart), c.now), c.active);
    if (c.offset) {
        EXPECT_EQ(p.scheduleOffset(p.effectiveStart(c.fallbackStart), c.now), *c.offset);
    }

    // Values that none of the cases expects. When no period applies they must come out unchanged,
    // which shows that the outputs were not written, not even with zeros.
    std::int32_t limit = -77;
    std::uint32_t phases = 77;
    const bool found = p.getActiveLimit(c.fallbackStart, c.now, limit, phases);
    // Ends the case on a mismatch, since comparing the outputs makes sense only when both sides
    // agree on whether there is a limit.
    ASSERT_EQ(found, c.limit.has_value());
    if (c.limit) {
        EXPECT_EQ(limit, c.limit->limit);
        EXPECT_EQ(phases, c.limit->numberPhases);
    } else {
        EXPECT_EQ(limit, -77) << "outputs are left untouched";
        EXPECT_EQ(phases, 77u);
    }
}

// The limit of the profile that profileWith builds when a case leaves the periods alone: 16000 on
// 3 phases.
const Limit limit16A{16000, 3};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ChargingProfileTime, ::testing::Values(
    // Validity: both bounds inclusive, no bounds valid.
    TimeCase{"NowAtValidFrom", profileWith([](auto& p) { p.validFrom = T0; }), T0, T0, true, true, limit16A, {}},
    TimeCase{"OneSecondBeforeValidFrom", profileWith([](auto& p) { p.validFrom = T0; }), T0 - 1, T0 - 1, false, true, limit16A, {}},
    TimeCase{"NowAtValidTo", profileWith([](auto& p) { p.validTo = T0; }), T0, T0, true, true, limit16A, {}},
    TimeCase{"OneSecondAfterValidTo", profileWith([](auto& p) { p.validTo = T0; }), T0, T0 + 1, false, true, limit16A, {}},
    TimeCase{"NoBounds", profileWith(), T0, T0, true, true, limit16A, {}},
    // 32-bit times sent as unsigned numbers are dates up to 2106.
    TimeCase{"ValidToAtTheLastUnsignedSecondIsValidIn2040", profileWith([](auto& p) { p.validTo = 4294967295; }), T2040, T2040, true, true, limit16A, {}},
    TimeCase{"ValidFromAtTheLastUnsignedSecondLiesInTheFuture", profileWith([](auto& p) { p.validFrom = 4294967295; }), T2040, T2040, false, true, limit16A, {}},
    TimeCase{"ScheduleStartedIn2039RunsIn2040", profileWith([](auto& p) {
                 // Valid since one day before the instant asked, so this profile tests dates
                 // beyond the signed 32-bit range, which ends in January 2038.
                 p.validFrom = T2040 - 86400;
                 // The schedule's own start counts and not the fallback T0: the offset is 600,
                 // exactly the start of the second period, hence the limit 200.
                 p.chargingSchedule.startSchedule = T2040 - 600;
                 p.chargingSchedule.duration = 3600;
                 p.chargingSchedule.chargingSchedulePeriod = threePeriods();
             }), T0, T2040, true, true, Limit{200, 3}, 600},
    // Start: a start equal to now is active, one second later not.
    TimeCase{"AbsoluteStartingNow", profileWith([](auto& p) { p.chargingSchedule.startSchedule = T0; }), -1, T0, true, true, limit16A, 0},
    TimeCase{"AbsoluteStartingInOneSecond", profileWith([](auto& p) { p.chargingSchedule.startSchedule = T0 + 1; }), -1, T0, true, false, {}, -1},
    TimeCase{"RelativeFromTheTransactionStartingNow", profileWith([](auto& p) { p.chargingProfileKind = ChargingProfileKind::Relative; }), T0, T0, true, true, limit16A, 0},
    TimeCase{"RelativeFromATransactionStartingInOneSecond", profileWith([](auto& p) { p.chargingProfileKind = ChargingProfileKind::Relative; }), T0 + 1, T0, true, false, {}, -1},
    // Duration: the last second still counts.
    TimeCase{"Duration3600At3600Seconds", profileWith([](auto& p) { p.chargingSchedule.duration = 3600; }), T0 - 3600, T0, true, true, limit16A, 3600},
    TimeCase{"Duration3600At3601Seconds", profileWith([](auto& p) { p.chargingSchedule.duration = 3600; }), T0 - 3601, T0, true, false, limit16A, 3601},
    TimeCase{"NoDurationRunsForEver", profileWith(), 0, T2040, true, true, limit16A, T2040},
    // Recurrence.
    TimeCase{"DailyFrom2300AskedAt0100OfALaterDay", profileWith([](auto& p) {
                 // The instant asked lies 86400 + 3600 + 3600 = 93600 seconds after the start.
                 // Reduced by one day that is 7200, which is past 3600 and so selects the second
                 // period with 10000 on one phase.
                 p.chargingProfileKind = ChargingProfileKind::Recurring;
                 p.recurrencyKind = RecurrencyKind::Daily;
                 p.chargingSchedule.startSchedule = T0 - 3600;  // 2024-03-04 23:00
                 p.chargingSchedule.chargingSchedulePeriod = {ChargingSchedulePeriod(0, 6000), ChargingSchedulePeriod(3600, 10000, 1)};
             }), -1, T0 + 86400 + 3600, true, true, Limit{10000, 1}, 7200},
    TimeCase{"DailyStartingLaterTodayIsInactiveAfterItsDuration", profileWith([](auto& p) {
                 // The start is 7200 seconds ahead, but a daily schedule already ran yesterday:
                 // -7200 wraps to 86400 - 7200 = 79200. That is beyond the duration of 3600, so
                 // the profile is inactive, not waiting with a negative offset.
                 p.chargingProfileKind = ChargingProfileKind::Recurring;
                 p.recurrencyKind = RecurrencyKind::Daily;
                 p.chargingSchedule.startSchedule = T0 + 7200;
                 p.chargingSchedule.duration = 3600;
             }), -1, T0, true, false, limit16A, 86400 - 7200},
    TimeCase{"DailyStartingLaterTodayIsActiveWithinItsDuration", profileWith([](auto& p) {
                 // The same wrap from -3600 gives 82800, equal to the duration. The last second
                 // counts, so yesterday's run is still active.
                 p.chargingProfileKind = ChargingProfileKind::Recurring;
                 p.recurrencyKind = RecurrencyKind::Daily;
                 p.chargingSchedule.startSchedule = T0 + 3600;
                 p.chargingSchedule.duration = 86400 - 3600;
             }), -1, T0, true, true, limit16A, 86400 - 3600},
    TimeCase{"WeeklyOffsetIsTheDistanceModuloAWeek", profileWith([](auto& p) {
                 // Three whole weeks and 5000 seconds have passed; the weeks drop out and 5000
                 // remains.
                 p.chargingProfileKind = ChargingProfileKind::Recurring;
                 p.recurrencyKind = RecurrencyKind::Weekly;
                 p.chargingSchedule.startSchedule = T0;
             }), -1, T0 + 3 * 604800 + 5000, true, true, limit16A, 5000},
    TimeCase{"WeeklyStartingTomorrow", profileWith([](auto& p) {
                 // One day before the first start, -86400 wraps to 604800 - 86400 = 518400.
                 // Without a duration this run of the week before is still active.
                 p.chargingProfileKind = ChargingProfileKind::Recurring;
                 p.recurrencyKind = RecurrencyKind::Weekly;
                 p.chargingSchedule.startSchedule = T0 + 86400;
             }), -1, T0, true, true, limit16A, 604800 - 86400},
    TimeCase{"UnknownRecurrenceIsNotReduced", profileWith([](auto& p) {
                 // 7 is no known recurrence. The distance of 90000 is chosen above one day, so a
                 // silent daily reduction would show up as 3600.
                 p.chargingProfileKind = ChargingProfileKind::Recurring;
                 p.recurrencyKind = static_cast<RecurrencyKind>(7);
                 p.chargingSchedule.startSchedule = T0 - 90000;
             }), -1, T0, true, true, limit16A, 90000},
    // Periods 0, 600, 1800 at offsets 0, 599, 600, 5000.
    TimeCase{"Offset0SelectsPeriod0", profileWith([](auto& p) { p.chargingSchedule.chargingSchedulePeriod = threePeriods(); }), T0, T0, true, true, Limit{100, 3}, 0},
    TimeCase{"Offset599SelectsPeriod0", profileWith([](auto& p) { p.chargingSchedule.chargingSchedulePeriod = threePeriods(); }), T0, T0 + 599, true, true, Limit{100, 3}, 599},
    TimeCase{"Offset600SelectsPeriod1", profileWith([](auto& p) { p.chargingSchedule.chargingSchedulePeriod = threePeriods(); }), T0, T0 + 600, true, true, Limit{200, 3}, 600},
    TimeCase{"Offset5000SelectsPeriod2", profileWith([](auto& p) { p.chargingSchedule.chargingSchedulePeriod = threePeriods(); }), T0, T0 + 5000, true, true, Limit{300, 3}, 5000},
    TimeCase{"OffsetBeforeTheFirstPeriodHasNoLimit", profileWith([](auto& p) { p.chargingSchedule.chargingSchedulePeriod = {ChargingSchedulePeriod(300, 100)}; }), T0, T0 + 100, true, true, {}, 100},
    TimeCase{"NoPeriodsHaveNoLimit", profileWith([](auto& p) { p.chargingSchedule.chargingSchedulePeriod.clear(); }), T0, T0 + 100, true, true, {}, 100},
    TimeCase{"OfTwoPeriodsWithOneStartTheLaterInTheListApplies", profileWith([](auto& p) {
                 // Both periods begin at 0, so both have started at offset 10. The search must
                 // settle on the later entry with 200, which makes the order in the list
                 // significant.
                 p.chargingSchedule.chargingSchedulePeriod = {ChargingSchedulePeriod(0, 100), ChargingSchedulePeriod(0, 200)};
             }), T0, T0 + 10, true, true, Limit{200, 3}, 10},
    // Phases: 3 when the period names none.
    TimeCase{"PeriodWithOnePhase", profileWith([](auto& p) { p.chargingSchedule.chargingSchedulePeriod = {ChargingSchedulePeriod(0, 6000, 1)}; }), T0, T0, true, true, Limit{6000, 1}, 0}
), [](const ::testing::TestParamInfo<TimeCase>& param) { return std::string(param.param.name); });
// clang-format on

TEST(ChargingProfileTimeFailure, RecurringWithoutRecurrencyKindThrowsInsteadOfGuessing)
{
    // Recurring, but without saying how often. The duration is set because isActive needs the
    // offset, and with it the recurrence, only when there is a duration to compare with.
    const ChargingProfile p = profileWith([](auto& profile) {
        profile.chargingProfileKind = ChargingProfileKind::Recurring;
        profile.chargingSchedule.duration = 3600;
    });
    std::int32_t limit = 0;
    std::uint32_t phases = 0;
    // Reading the missing recurrencyKind throws bad_optional_access. Callers that evaluate stored
    // profiles have to expect this from all three queries.
    EXPECT_THROW(p.isActive(T0, T0), std::bad_optional_access);
    EXPECT_THROW(p.activePeriodIndex(T0, T0), std::bad_optional_access);
    EXPECT_THROW(p.getActiveLimit(T0, T0, limit, phases), std::bad_optional_access);
    // Validity looks at validFrom and validTo only, so the missing recurrence does not matter
    // here.
    EXPECT_TRUE(p.isValid(T0));

    // A copy of the same profile with only the duration taken away, so the different outcome is
    // due to that alone.
    ChargingProfile withoutDuration = p;
    withoutDuration.chargingSchedule.duration.reset();
    EXPECT_TRUE(withoutDuration.isActive(T0, T0)) << "no recurrence is needed without a duration";
}

// A profile to compare with the stored one, together with the collision answer and the exact text
// that collidesWith must log for it.
struct ComparisonCase {
    const char* name;
    std::uint32_t id, stackLevel;
    ChargingProfilePurpose purpose;
    bool collides;  // with profile 1, stack level 2, TxDefaultProfile
    const char* log;  // the debug line of collidesWith, or ""
};

TEST(ChargingProfileComparison, CollidesOnTheSameIdOrTheSameStackLevelAndPurpose)
{
    // Keeps the fixture's id 1, which the first case repeats; the others use id 9 so that only
    // stack level and purpose can decide.
    const ChargingProfile stored = profileWith([](auto& p) {
        p.stackLevel = 2;
        p.chargingProfilePurpose = ChargingProfilePurpose::TxDefaultProfile;
    });
    // Either condition is enough by itself. With another id, stack level and purpose must both
    // agree: sharing only level 2 or only the purpose is no collision.
    const ComparisonCase cases[] = {
        {"same id, other purpose", 1, 5, ChargingProfilePurpose::TxProfile, true,
         "found existing profile with same profileId."},
        {"other id, same level and purpose", 9, 2, ChargingProfilePurpose::TxDefaultProfile, true,
         "found existing profile with same purpose and stackLevel."},
        {"other id, same level, other purpose", 9, 2, ChargingProfilePurpose::TxProfile, false, ""},
        {"other id, other level, same purpose", 9, 3, ChargingProfilePurpose::TxDefaultProfile, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so it holds only the lines logged by the comparison of that
        // case.
        testtools::JournalCapture journal;
        const ChargingProfile added = profileWith([&](auto& p) {
            p.chargingProfileId = c.id;
            p.stackLevel = c.stackLevel;
            p.chargingProfilePurpose = c.purpose;
        });
        EXPECT_EQ(stored.collidesWith(added), c.collides);
        // Compares the complete list of messages, so no collision means no line at all, and a
        // collision means exactly one line that names the reason.
        EXPECT_EQ(journal.messages(), (std::string(c.log).empty() ? std::vector<std::string>{}
                                                                  : std::vector<std::string>{c.log}));
        // Equal counts mean that whatever was logged has debug priority; a collision is a normal
        // replacement and no warning.
        EXPECT_EQ(journal.messages(LOG_DEBUG).size(), journal.messages().size());
    }
}

TEST(ChargingProfileComparison, MatchesTheGivenCriteriaAndNothingWithoutCriteria)
{
    using P = ChargingProfilePurpose;
    // Two share the purpose and two the stack level 0, so each criterion alone matches a different
    // pair and a combined query can be told apart from both.
    const ChargingProfile profiles[] = {
        profileWith([](auto& p) { p.stackLevel = 0; p.chargingProfilePurpose = P::ChargingStationExternalConstraints; }),
        profileWith([](auto& p) { p.stackLevel = 4; p.chargingProfilePurpose = P::ChargingStationExternalConstraints; }),
        profileWith([](auto& p) { p.stackLevel = 0; p.chargingProfilePurpose = P::TxDefaultProfile; }),
    };
    struct Query {
        const char* name;
        std::optional<P> purpose;
        std::optional<std::uint32_t> stackLevel;
        // One entry for each profile, in the same order as the array above; the loop below pairs
        // them by index.
        std::vector<bool> matches;  // per profile above
    };
    // An empty query matches nothing, so a removal without criteria cannot clear a list. Stack
    // level 0 and purpose 0 are real criteria and must not be taken for missing ones. Purpose 0
    // with level 4 needs both to agree and leaves only the second profile.
    const Query queries[] = {
        {"no criterion", {}, {}, {false, false, false}},
        {"purpose 0 only", P::ChargingStationExternalConstraints, {}, {true, true, false}},
        {"stack level 0 only", {}, 0u, {true, false, true}},
        {"purpose 0 and stack level 4", P::ChargingStationExternalConstraints, 4u, {false, true, false}},
        {"purpose 3", P::TxProfile, {}, {false, false, false}},
    };
    for (const auto& q : queries) {
        SCOPED_TRACE(q.name);
        // The index goes into the failure text, because the trace names only the query and not the
        // profile that answered wrongly.
        for (std::size_t i = 0; i < std::size(profiles); ++i)
            EXPECT_EQ(profiles[i].matches(q.purpose, q.stackLevel), q.matches[i]) << "profile " << i;
    }
}

TEST(ChargingProfileComparison, OrdersByDescendingStackLevelAndTellsIdAndPurpose)
{
    const ChargingProfile low = profileWith([](auto& p) { p.stackLevel = 1; });
    const ChargingProfile high = profileWith([](auto& p) {
        // Larger than the biggest signed 32-bit number, 2147483647. Compared as signed it would be
        // negative and rank below level 1.
        p.stackLevel = 4000000000u;
        p.chargingProfileId = 7;
        p.chargingProfilePurpose = ChargingProfilePurpose::TxProfile;
    });
    EXPECT_TRUE(high.hasHigherStackLevelThan(low)) << "unsigned comparison";
    EXPECT_FALSE(low.hasHigherStackLevelThan(high));
    // A profile does not rank above itself. The comparison has to be strict like this to serve as
    // an ordering for the standard sorting functions.
    EXPECT_FALSE(low.hasHigherStackLevelThan(low));
    EXPECT_TRUE(high.hasId(7));
    EXPECT_FALSE(high.hasId(1));
    EXPECT_TRUE(high.hasPurpose(ChargingProfilePurpose::TxProfile));
    EXPECT_FALSE(high.hasPurpose(ChargingProfilePurpose::TxDefaultProfile));
}

TEST(ChargingProfileTexts, NameEveryPurposeAndUnitAndTheUnknownOnes)
{
    using charging::ChargingRateUnit;
    // These names are also part of the refusal texts that the profile manager gives its callers,
    // so changing one changes those messages.
    EXPECT_EQ(charging::toString(ChargingProfilePurpose::ChargingStationExternalConstraints),
              "ChargingStationExternalConstraints");
    EXPECT_EQ(charging::toString(ChargingProfilePurpose::ChargingStationMaxProfile), "ChargingStationMaxProfile");
    EXPECT_EQ(charging::toString(ChargingProfilePurpose::TxDefaultProfile), "TxDefaultProfile");
    EXPECT_EQ(charging::toString(ChargingProfilePurpose::TxProfile), "TxProfile");
    // An enum value can come from a cast number that has no enumerator. The text then carries the
    // number, so a message shows what was received instead of being empty.
    EXPECT_EQ(charging::toString(static_cast<ChargingProfilePurpose>(4)), "Unknown purpose: 4");
    // The units are written as milliwatts and milliamperes, matching the scale of the limits:
    // 16000 stands for 16 A.
    EXPECT_EQ(charging::toString(ChargingRateUnit::Power), "mW");
    EXPECT_EQ(charging::toString(ChargingRateUnit::Current), "mA");
    EXPECT_EQ(charging::toString(static_cast<ChargingRateUnit>(2)), "Unknown unit: 2");
}

}  // namespace
