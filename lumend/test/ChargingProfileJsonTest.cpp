// The JSON form of a charging profile: golden texts written byte for byte,
// and reading them back.

#include "ProfileFixtures.hpp"

#include "lumend/src/profile/ChargingProfile.hpp"

#include <boost/property_tree/exceptions.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace lumendtest;
using charging::ChargingProfileKind;
using charging::ChargingProfilePurpose;
using charging::ChargingRateUnit;
using charging::RecurrencyKind;

// Only the required fields; one period with a negative limit.
ChargingProfile requiredOnly()
{
    // The lambda replaces only the period list; the other values in the golden text below come
    // from profileWith.
    return profileWith([](auto& p) { p.chargingSchedule.chargingSchedulePeriod = {ChargingSchedulePeriod(0, -5)}; });
}

// The line breaks and indentation inside the raw string are part of the expected value, and no
// newline follows the last brace. Numbers are quoted because the property tree holds them as text;
// an unset optional field leaves no member at all.
const std::string requiredOnlyText = R"({
    "chargingProfileId": "1",
    "stackLevel": "0",
    "chargingProfilePurpose": "0",
    "chargingProfileKind": "0",
    "chargingSchedule": {
        "chargingRateUnit": "1",
        "chargingSchedulePeriod": [
            {
                "startPeriod": "0",
                "limit": "-5"
            }
        ]
    }
})";

// Every field set; times at and after the end of signed 32-bit time.
ChargingProfile everyField()
{
    ChargingProfile p;
    p.chargingProfileId = 5;
    p.transactionId = 77;
    p.stackLevel = 1;
    p.chargingProfilePurpose = ChargingProfilePurpose::TxDefaultProfile;
    p.chargingProfileKind = ChargingProfileKind::Recurring;
    p.recurrencyKind = RecurrencyKind::Weekly;
    // 2147483648 is 2^31, the first value a signed 32-bit number cannot hold, and 4294967295 is
    // 2^32 - 1, the largest unsigned one. Narrowing to a signed 32-bit type on the way would show
    // in the text.
    p.validFrom = 2147483648;
    p.validTo = 4294967295;
    p.chargingSchedule.duration = 86400;
    p.chargingSchedule.startSchedule = 4294967295;
    p.chargingSchedule.chargingRateUnit = ChargingRateUnit::Power;
    // The later period comes first and only one of the two has numberPhases, so sorting the
    // periods or filling in a default phase count would break the comparison.
    p.chargingSchedule.chargingSchedulePeriod = {ChargingSchedulePeriod(1800, 11000000, 1),
                                                 ChargingSchedulePeriod(0, 7000000)};
    // 6.5 has an exact binary form, so its text does not depend on rounding.
    p.chargingSchedule.minChargingRate = 6.5;
    return p;
}

// Enumerators are written as their numbers: TxDefaultProfile as "2", Recurring as "1", Weekly as
// "1" and Power as "0". Renumbering an enum would therefore change what stored files mean. The
// member order is fixed by this text too.
const std::string everyFieldText = R"({
    "chargingProfileId": "5",
    "transactionId": "77",
    "stackLevel": "1",
    "chargingProfilePurpose": "2",
    "chargingProfileKind": "1",
    "recurrencyKind": "1",
    "validFrom": "2147483648",
    "validTo": "4294967295",
    "chargingSchedule": {
        "duration": "86400",
        "startSchedule": "4294967295",
        "chargingRateUnit": "0",
        "chargingSchedulePeriod": [
            {
                "startPeriod": "1800",
                "limit": "11000000",
                "numberPhases": "1"
            },
            {
                "startPeriod": "0",
                "limit": "7000000"
            }
        ],
        "minChargingRate": "6.5"
    }
})";

ChargingProfile withoutPeriods()
{
    return profileWith([](auto& p) {
        p.chargingProfileId = 2;
        p.chargingSchedule.chargingSchedulePeriod.clear();
    });
}

// A property tree node with neither children nor text is written as "", not as []. Read back, it
// has no children either, which gives the empty period list again.
const std::string withoutPeriodsText = R"({
    "chargingProfileId": "2",
    "stackLevel": "0",
    "chargingProfilePurpose": "0",
    "chargingProfileKind": "0",
    "chargingSchedule": {
        "chargingRateUnit": "1",
        "chargingSchedulePeriod": ""
    }
})";

// `text` with `prefix` before every line.
std::string prefixed(const std::string& text, const std::string& prefix)
{
    // The first line has no newline before it, so it gets its prefix here. A text ending in a
    // newline would gain a trailing prefix, but the golden texts end in a brace.
    std::string result = prefix;
    for (char c : text) {
        result += c;
        if (c == '\n')
            result += prefix;
    }
    return result;
}

// One profile with the exact text it must produce; `name` only labels a failure through
// SCOPED_TRACE.
struct GoldenCase {
    const char* name;
    ChargingProfile profile;
    std::string text;
};

TEST(ChargingProfileJson, WritesTheGoldenTextsAndReadsThemBackEqual)
{
    const GoldenCase cases[] = {
        {"required fields only, limit -5", requiredOnly(), requiredOnlyText},
        {"every field, periods unsorted", everyField(), everyFieldText},
        {"no periods", withoutPeriods(), withoutPeriodsText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.profile.toJson(), c.text);
        EXPECT_EQ(c.profile.toJson(""), c.text);
        EXPECT_EQ(c.profile.toJson("\t\t"), prefixed(c.text, "\t\t"));
        // ProfilesFile::text puts a comma or its own newline straight after this text, so a final
        // newline here would change the file format.
        EXPECT_NE(c.profile.toJson("\t\t").back(), '\n');

        const ChargingProfile back(treeOf(c.text));
        EXPECT_EQ(back, c.profile) << "write then read keeps every field and the period order";
        // Writing again also compares the texts, which would reveal a field that operator== leaves
        // out.
        EXPECT_EQ(back.toJson(), c.text);
    }
}

TEST(ChargingProfileJson, ReadsNumbersFromStringsAndBareNumbersAlike)
{
    // Mixes bare numbers with quoted ones, among them " 1 " with blanks to trim and "+2" with an
    // explicit sign. They must read as 1 (ChargingStationMaxProfile) and 2 (Relative).
    const std::string text = R"({"chargingProfileId": 7, "stackLevel": 3, "chargingProfilePurpose": " 1 ",
        "chargingProfileKind": "+2", "validTo": 4294967295,
        "chargingSchedule": {"chargingRateUnit": 0, "minChargingRate": 1.25,
            "chargingSchedulePeriod": [{"startPeriod": 0, "limit": -32000, "numberPhases": 1}]}})";
    const ChargingProfile p{treeOf(text)};
    EXPECT_EQ(p.chargingProfileId, 7u);
    EXPECT_EQ(p.stackLevel, 3u);
    EXPECT_EQ(p.chargingProfilePurpose, ChargingProfilePurpose::ChargingStationMaxProfile);
    EXPECT_EQ(p.chargingProfileKind, ChargingProfileKind::Relative);
    EXPECT_EQ(p.validTo, EpochSeconds{4294967295});
    EXPECT_EQ(p.chargingSchedule.minChargingRate, 1.25);
    EXPECT_EQ(p.chargingSchedule.chargingSchedulePeriod,
              std::vector<ChargingSchedulePeriod>{ChargingSchedulePeriod(0, -32000, 1)});

    // The same values, now all quoted and without blanks or plus sign; the decoded profile must
    // equal the one above.
    const std::string withString = R"({"chargingProfileId": "7", "stackLevel": "3", "chargingProfilePurpose": "1",
        "chargingProfileKind": "2", "validTo": "4294967295",
        "chargingSchedule": {"chargingRateUnit": "0", "minChargingRate": "1.25",
            "chargingSchedulePeriod": [{"startPeriod": "0", "limit": "-32000", "numberPhases": "1"}]}})";
    EXPECT_EQ(ChargingProfile(treeOf(withString)), p);
}

// A required-only profile text with `member` replaced or removed.
std::string requiredOnlyWith(const std::string& from, const std::string& to)
{
    std::string text = requiredOnlyText;
    const auto at = text.find(from);
    // A pattern that no longer occurs in the golden text is reported here; replace would then
    // throw std::out_of_range, so the case cannot go on with an unchanged text.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(ChargingProfileJson, FailsOnABadRequiredMemberWithTheTreesErrors)
{
    struct Case {
        const char* name;
        std::string text;
        bool missing;  // bad path, else bad data
    };
    // The bad texts each break another rule: "three" has no digits, "-1" has a sign an unsigned
    // number may not have, 4294967296 is 2^32 and so one too large, and "5.5" is no integer. The
    // renamed members count as missing, since names must match exactly, including case. Patterns
    // that remove a member include its comma to keep the JSON valid.
    const Case cases[] = {
        {"a word as stackLevel", requiredOnlyWith(R"("stackLevel": "0")", R"("stackLevel": "three")"), false},
        {"a negative stackLevel", requiredOnlyWith(R"("stackLevel": "0")", R"("stackLevel": "-1")"), false},
        {"stackLevel beyond 32 bits", requiredOnlyWith(R"("stackLevel": "0")", R"("stackLevel": "4294967296")"), false},
        {"a fraction as limit", requiredOnlyWith(R"("limit": "-5")", R"("limit": "5.5")"), false},
        {"no stackLevel", requiredOnlyWith(R"("stackLevel": "0",)", ""), true},
        {"misspelt stackLevel", requiredOnlyWith(R"("stackLevel")", R"("StackLevel")"), true},
        {"no chargingSchedule", R"({"chargingProfileId": "1", "stackLevel": "0", "chargingProfilePurpose": "0",
             "chargingProfileKind": "0"})", true},
        {"no chargingSchedulePeriod", requiredOnlyWith(R"("chargingSchedulePeriod")", R"("periods")"), true},
        {"a period without limit", requiredOnlyWith(R"("limit": "-5")", R"("limits": "-5")"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing happens outside EXPECT_THROW, so the expectation covers only the decoding of the
        // profile.
        const auto tree = treeOf(c.text);
        if (c.missing)
            EXPECT_THROW(ChargingProfile{tree}, boost::property_tree::ptree_bad_path);
        else
            EXPECT_THROW(ChargingProfile{tree}, boost::property_tree::ptree_bad_data);
    }
    // Looks only at the message; that a missing stackLevel throws at all is checked by the "no
    // stackLevel" case above.
    try {
        ChargingProfile{treeOf(requiredOnlyWith(R"("stackLevel": "0",)", ""))};
    } catch (const boost::property_tree::ptree_bad_path& e) {
        EXPECT_EQ(std::string(e.what()), "No such node (stackLevel)");
    }
}

TEST(ChargingProfileJson, LeavesAnUnreadableOptionalMemberUnset)
{
    // Four different reasons for refusal: "soon" is no number, "-1" has a minus sign, "" is empty
    // and "1 2" has a blank between its digits.
    const auto text = requiredOnlyWith(R"("stackLevel": "0",)", R"("stackLevel": "0", "validFrom": "soon",
        "validTo": "-1", "transactionId": "", "recurrencyKind": "1 2",)");
    const ChargingProfile p{treeOf(text)};
    EXPECT_FALSE(p.validFrom);
    EXPECT_FALSE(p.validTo);
    EXPECT_FALSE(p.transactionId);
    EXPECT_FALSE(p.recurrencyKind);
    // Equality with the plain profile shows that the refused members left no trace in any compared
    // field.
    EXPECT_EQ(p, requiredOnly());
}

// The decoder neither rejects the incomplete combination nor fills in a recurrencyKind; the field
// stays empty, and code that uses it has to expect that.
TEST(ChargingProfileJson, KeepsARecurringProfileWithoutRecurrencyKindAsItStands)
{
    const auto text = requiredOnlyWith(R"("chargingProfileKind": "0")", R"("chargingProfileKind": "1")");
    const ChargingProfile p{treeOf(text)};
    EXPECT_EQ(p.chargingProfileKind, ChargingProfileKind::Recurring);
    EXPECT_FALSE(p.recurrencyKind);
    EXPECT_TRUE(p.isActive(T0, T0)) << "without a duration the recurrence is not needed";
}

}  // namespace
