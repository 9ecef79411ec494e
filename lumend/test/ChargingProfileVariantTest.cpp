// Decoding charging profiles from the D-Bus tuple of AddChargingProfiles.

#include "ProfileFixtures.hpp"

#include "lumend/src/profile/ChargingProfile.hpp"

#include <JournalCapture.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace lumendtest;
using charging::ChargingProfileKind;
using charging::ChargingProfilePurpose;
using charging::ChargingRateUnit;
using charging::RecurrencyKind;

// Turns profile tuples written as GVariant text into variants, builds the decoded types from them
// and checks both outcomes, the fields that result or the exception thrown. The table test runs
// its rows through the constructor of ChargingProfile, while the later tests hand over wrong
// shapes or decode a schedule and a period alone. Each refused value must also leave debug lines
// in the journal, so a JournalCapture has to exist before the decoding starts. The lines run from
// the inside out: a bad period is reported by the period, then by its schedule, then by the
// profile.
const std::string periodLine = "Could not parse period from variant ... ";
const std::string scheduleLine = "Could not parse schedule from variant ... ";
const std::string profileLine = "Could not parse profile from variant ... ";

// One row of the table. An empty debugLines selects the accepting branch of the loop; otherwise
// the row must throw and log just these lines, in this order. The check runs for accepted rows
// only, so refused rows pass an empty function.
struct DecodeCase {
    const char* name;
    std::string text;  // the profile tuple in GVariant text form
    std::vector<std::string> debugLines;  // empty: accepted
    std::function<void(const ChargingProfile&)> check;
};

// Profile id 5, stack level 1, purpose 2, with `kind`, the schedule and the
// profile dictionary given.
std::string tuple(const std::string& kind, const std::string& schedule, const std::string& options)
{
    // The pieces go in unchecked, so a row can put a wrongly typed value in one place and keep the
    // rest valid. With "1", plainSchedule and "{}" the text is "(5, 1, 2, 1, (1, [(0, 16000, {})],
    // {}), {})".
    return "(5, 1, 2, " + kind + ", " + schedule + ", " + options + ")";
}

// Decodes without complaint, as the Absolute row shows, so a refusal of a row using it comes from
// the kind or the options.
const std::string plainSchedule = "(1, [(0, 16000, {})], {})";

TEST(ChargingProfileFromVariant, DecodesAcceptsAndRefusesAsTheTableSays)
{
    // A known key with the wrong type refuses the whole profile, even when the number itself would
    // fit, while an unknown key is passed over whatever its type. Kind 1 needs a recurrencyKind
    // and kind 0 does not.
    const DecodeCase cases[] = {
        {"every field set",
         "(5, 1, 2, 1, (0, [(0, 11000000, {'numberPhases': <uint32 1>})],"
         " {'duration': <uint32 86400>, 'startSchedule': <uint32 4294967295>, 'minChargingRate': <6.5>}),"
         " {'transactionId': <uint32 77>, 'recurrencyKind': <uint32 1>, 'validFrom': <uint32 2147483648>,"
         " 'validTo': <uint32 4294967295>})",
         {},
         [](const ChargingProfile& p) {
             EXPECT_EQ(p.chargingProfileId, 5u);
             EXPECT_EQ(p.stackLevel, 1u);
             EXPECT_EQ(p.chargingProfilePurpose, ChargingProfilePurpose::TxDefaultProfile);
             EXPECT_EQ(p.chargingProfileKind, ChargingProfileKind::Recurring);
             EXPECT_EQ(p.transactionId, 77u);
             EXPECT_EQ(p.recurrencyKind, RecurrencyKind::Weekly);
             // 2147483648 is 2^31, one more than a signed 32-bit integer holds, so a signed read
             // would turn it into a date before 1970.
             EXPECT_EQ(p.validFrom, EpochSeconds{2147483648}) << "unsigned, after January 2038";
             EXPECT_EQ(p.validTo, EpochSeconds{4294967295}) << "unsigned, in 2106";
             EXPECT_EQ(p.chargingSchedule.chargingRateUnit, ChargingRateUnit::Power);
             EXPECT_EQ(p.chargingSchedule.duration, 86400);
             EXPECT_EQ(p.chargingSchedule.startSchedule, EpochSeconds{4294967295});
             // 6.5 has an exact binary form, so comparing the double for equality is sound here.
             EXPECT_EQ(p.chargingSchedule.minChargingRate, 6.5);
             EXPECT_EQ(p.chargingSchedule.chargingSchedulePeriod,
                       std::vector<ChargingSchedulePeriod>{ChargingSchedulePeriod(0, 11000000, 1)});
         }},
        {"recurrencyKind as i", tuple("1", plainSchedule, "{'recurrencyKind': <int32 0>}"), {profileLine}, {}},
        {"validTo as i", tuple("0", plainSchedule, "{'validTo': <int32 5>}"), {profileLine}, {}},
        {"validFrom nested in a second variant", tuple("0", plainSchedule, "{'validFrom': <<uint32 5>>}"),
         {profileLine}, {}},
        {"minChargingRate as u", tuple("0", "(1, [(0, 16000, {})], {'minChargingRate': <uint32 6>})", "{}"),
         {scheduleLine, profileLine}, {}},
        {"duration as x", tuple("0", "(1, [], {'duration': <int64 60>})", "{}"), {scheduleLine, profileLine}, {}},
        {"numberPhases as i is logged three times",
         tuple("0", "(1, [(0, 16000, {}), (60, 8000, {'numberPhases': <int32 3>})], {})", "{}"),
         {periodLine, scheduleLine, profileLine}, {}},
        {"unknown and misspelt keys set nothing",
         tuple("0", "(1, [(0, 16000, {'NumberPhases': <uint32 1>, 'phases': <uint32 1>})],"
                    " {'Duration': <uint32 60>, 'startschedule': <uint32 60>, 'extra': <'x'>})",
               "{'ValidTo': <uint32 1>, 'validfrom': <uint32 1>, 'transactionID': <uint32 1>, 'foo': <int32 1>}"),
         {},
         [](const ChargingProfile& p) {
             // An unset optional tests false. Keys are compared with their letter case, so
             // 'transactionID' does not fill transactionId.
             EXPECT_FALSE(p.transactionId);
             EXPECT_FALSE(p.recurrencyKind);
             EXPECT_FALSE(p.validFrom);
             EXPECT_FALSE(p.validTo);
             EXPECT_FALSE(p.chargingSchedule.duration);
             EXPECT_FALSE(p.chargingSchedule.startSchedule);
             EXPECT_FALSE(p.chargingSchedule.minChargingRate);
             // The fatal form leaves the lambda when the size is wrong, which keeps the index
             // below within the vector.
             ASSERT_EQ(p.chargingSchedule.chargingSchedulePeriod.size(), 1u);
             EXPECT_FALSE(p.chargingSchedule.chargingSchedulePeriod[0].numberPhases);
         }},
        {"Recurring without recurrencyKind", tuple("1", plainSchedule, "{}"), {profileLine}, {}},
        {"Absolute without recurrencyKind", tuple("0", plainSchedule, "{}"), {},
         [](const ChargingProfile& p) { EXPECT_EQ(p.chargingProfileKind, ChargingProfileKind::Absolute); }},
        {"periods sent as 1800, 0, 600 are held sorted",
         tuple("0", "(1, [(1800, 3, {}), (0, 1, {}), (600, 2, {'numberPhases': <uint32 1>})], {})", "{}"), {},
         [](const ChargingProfile& p) {
             // The dictionary moves with its period: the single phase sent with start 600 is still
             // at 600 after sorting.
             EXPECT_EQ(p.chargingSchedule.chargingSchedulePeriod,
                       (std::vector<ChargingSchedulePeriod>{ChargingSchedulePeriod(0, 1),
                                                            ChargingSchedulePeriod(600, 2, 1),
                                                            ChargingSchedulePeriod(1800, 3)}));
         }},
        {"an empty period array", tuple("0", "(0, [], {})", "{}"), {},
         [](const ChargingProfile& p) { EXPECT_TRUE(p.chargingSchedule.chargingSchedulePeriod.empty()); }},
        {"unknown enumeration values are kept", "(5, 1, 9, 7, (4, [], {}), {'recurrencyKind': <uint32 3>})", {},
         [](const ChargingProfile& p) {
             // Compared as plain numbers, since the decoder keeps what it received instead of
             // refusing it or mapping it to a known value.
             EXPECT_EQ(charging::toNumber(p.chargingProfilePurpose), 9u);
             EXPECT_EQ(charging::toNumber(p.chargingProfileKind), 7u);
             EXPECT_EQ(charging::toNumber(p.chargingSchedule.chargingRateUnit), 4u);
             EXPECT_EQ(charging::toNumber(*p.recurrencyKind), 3u);
         }},
        {"a key given twice counts once, the first",
         tuple("0", plainSchedule, "{'transactionId': <uint32 1>, 'transactionId': <uint32 2>}"), {},
         [](const ChargingProfile& p) { EXPECT_EQ(p.transactionId, 1u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the capture, so the journal checks below concern the decoding alone.
        const Glib::VariantBase value = variantOf(profileType, c.text);
        testtools::JournalCapture journal;
        if (c.debugLines.empty()) {
            const ChargingProfile profile(value);
            // No priority is given, so an accepted profile may not log at any level.
            EXPECT_TRUE(journal.messages().empty());
            if (c.check)
                c.check(profile);
        } else {
            // The inner braces make a block, which lets the macro take a declaration as its
            // statement.
            EXPECT_THROW({ const ChargingProfile profile(value); }, std::exception);
            EXPECT_EQ(journal.messages(LOG_DEBUG), c.debugLines);
            // The line above looks at debug priority only; the equal total shows that nothing was
            // logged at another one.
            EXPECT_EQ(journal.messages().size(), c.debugLines.size());
        }
    }
}

TEST(ChargingProfileFromVariant, RefusesAValueOfAnotherShapeWithThePlainStandardError)
{
    // In turn: the schedule and dictionary are absent, the last dictionary is absent, the id is
    // signed, the value is no tuple, and there is no value at all.
    const Glib::VariantBase others[] = {
        variantOf("(uuuu)", "(1, 2, 3, 0)"),
        variantOf("(uuuu(ua(uia{sv})a{sv}))", "(1, 2, 3, 0, (1, [], {}))"),
        variantOf("(iuuu(ua(uia{sv})a{sv})a{sv})", "(1, 2, 3, 0, (1, [], {}), {})"),
        variantOf("u", "5"),
        Glib::VariantBase(),
    };
    for (const auto& value : others) {
        // A default-made VariantBase wraps no GVariant, so gobj() is null and there is no type
        // string to ask for.
        SCOPED_TRACE(value.gobj() ? value.get_type_string() : "no value");
        testtools::JournalCapture journal;
        try {
            const ChargingProfile profile(value);
            ADD_FAILURE() << "decoded";
        } catch (const std::exception& e) {
            // The text of a plain std::exception depends on the standard library, so it is taken
            // from a fresh object and not written out.
            EXPECT_EQ(std::string(e.what()), std::exception().what()) << "the cause is not passed on";
        }
        // One line even where the schedule is well formed: a wrong outer shape is reported by the
        // profile alone.
        EXPECT_EQ(journal.messages(LOG_DEBUG), std::vector<std::string>{profileLine});
    }
}

TEST(ChargingProfileFromVariant, DecodesScheduleAndPeriodTuplesOnTheirOwn)
{
    // Sorting belongs to the schedule's own decoding, not to the profile's, and a negative limit
    // is kept.
    const charging::ChargingSchedule schedule(variantOf("(ua(uia{sv})a{sv})", "(1, [(60, 7, {}), (0, -5, {})], {})"));
    EXPECT_EQ(schedule.chargingSchedulePeriod,
              (std::vector<ChargingSchedulePeriod>{ChargingSchedulePeriod(0, -5), ChargingSchedulePeriod(60, 7)}));

    const ChargingSchedulePeriod period(variantOf("(uia{sv})", "(4294967295, -2147483648, {'numberPhases': <uint32 0>})"));
    // The outermost values of both integer types survive. The literal 2147483648 does not fit an
    // int, so the lowest int is written as a subtraction.
    EXPECT_EQ(period, ChargingSchedulePeriod(4294967295u, -2147483647 - 1, 0u));

    testtools::JournalCapture journal;
    // The limit is sent as u where i is expected. With no schedule around the period, its own line
    // is the only one.
    EXPECT_THROW(ChargingSchedulePeriod(variantOf("(uua{sv})", "(0, 5, {})")), std::exception);
    EXPECT_EQ(journal.messages(LOG_DEBUG), std::vector<std::string>{periodLine});
}

}  // namespace
