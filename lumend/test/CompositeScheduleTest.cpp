// The composite schedule in-process: its D-Bus form (the adaptor's codec), the board's maximum,
// the window over a profile's periods, the winning purpose, and a board's
// schedule under the station's limits, checked against what the evaluation
// gives the board.

#include "ManagerTestSupport.hpp"
#include "lumend/src/dbus/ChargingManagement1Codec.hpp"
#include "lumend/src/manager/CompositeSchedule.hpp"

#include <gtest/gtest.h>

namespace {

using namespace lumendtest;

// Asks a manager for the limits of a board or of the station over a window starting at T0 and
// compares the answer, encoded for D-Bus and printed, with expected text. Requests go through
// composite(), which joins the manager and the codec, and profiles go in through add() or
// addChargingProfile(). The tessard object of the fixture supplies the board's maxima and records
// the calls made to it. Profiles outlive a manager in the file at profilesPath(), so tests that
// make a manager per case also remove that file. One test then runs the evaluation and compares
// the limit it hands to board 1 with the schedule answered.
const std::string now = std::to_string(T0);

// Shares one manager with two boards among the helpers. Index 0 stands for the station, 1 and 2
// for the boards.
class CompositeScheduleTest : public ::testing::Test, public ManagerFixture {
protected:
    // The evaluation request does nothing here, so an evaluation that a test wants is started by
    // calling evaluate() itself.
    CompositeScheduleTest() { makeManager(2)->setEvaluationRequest([] {}); }

    // Unit 1 asks for current in mA and unit 0 for power in mW. The clock is fixed at T0, which is
    // why answers begin with the text in now.
    std::string composite(std::uint32_t duration, std::uint32_t unit, unsigned board = 1)
    {
        const auto result = dbus::compositeScheduleVariant(manager->getCompositeSchedule(T0, duration, unit, board));
        // Checked on each request because the printed text does not show all types: an empty array
        // or dictionary, for one, looks alike whatever it would hold.
        EXPECT_EQ(result.get_type_string(), "(uua(uia{sv})a{sv})");
        return result.print();
    }

    void add(unsigned board, const std::string& element) { manager->addChargingProfile(profiles({element}), board); }
};

TEST(CompositeSchedule, CarriesTheBoardMaximumWhenItHasNoPeriod)
{
    // The third argument is the maximum. It appears as a period from 0 with 3 phases only as long
    // as no period has been added.
    charging::CompositeSchedule schedule(T0, 1, 16000);
    EXPECT_EQ(printed(schedule), "(" + now + ", 1, [(0, 16000, {'numberPhases': <uint32 3>})], {})");
    // The added period takes the place of the maximum instead of joining it: the text below starts
    // at 60 and has no entry for 0.
    schedule.addPeriod(60, 6000, 1);
    // The second member is left unset and so does not appear in the printed dictionary.
    schedule.setInfos({600, std::nullopt});
    EXPECT_EQ(printed(schedule),
              "(" + now + ", 1, [(60, 6000, {'numberPhases': <uint32 1>})], {'duration': <uint32 600>})");
}

TEST_F(CompositeScheduleTest, WithoutAProfileAnswersTheDeratingCurrentOrItsPower)
{
    EXPECT_EQ(composite(600, 1), "(" + now + ", 1, [(0, 16000, {'numberPhases': <uint32 3>})], {})");
    // Both values are read even though a current schedule does not need the phases; a later case
    // shows that their absence does no harm in that unit.
    EXPECT_EQ(tessard->takeAll(), (Lines{"read derating PB1", "read phases PB1"}));
    // 230 V x 3 phases x 16000 mA
    EXPECT_EQ(composite(600, 0), "(" + now + ", 0, [(0, 11040000, {'numberPhases': <uint32 3>})], {})");
}

// The board's maximum comes from tessard (DeratingMaxAmpere, and for a
// power schedule NumberPhases). A read that failed is no maximum of 0: a
// schedule that needs it is not answered, one that does not is.
TEST_F(CompositeScheduleTest, AScheduleThatNeedsAMaximumTessardDidNotGiveIsNotAnswered)
{
    const std::string p3 = "{'numberPhases': <uint32 3>}";
    // A case fills either answer or failure, and an empty failure selects the branch that expects
    // an answer.
    const struct {
        const char* name;
        bool deratingKnown;
        bool phasesKnown;
        std::string profile;  // of board 1; "" for none
        std::uint32_t unit;
        unsigned board;
        std::string answer;   // the periods; "" when the call fails
        std::string failure;  // the text of the failure
    } cases[] = {
        {"no profile, no derating current", false, true, "", 1, 1, "", "tessard's DeratingMaxAmpere of PB: 1"},
        {"the station, no derating current", false, true, "", 1, 0, "", "tessard's DeratingMaxAmpere of PB: 1"},
        {"no profile in power, no phases", true, false, "", 0, 1, "", "tessard's NumberPhases of PB: 1"},
        {"no profile in current, no phases", true, false, "", 1, 1, "[(0, 16000, " + p3 + ")]", ""},
        {"a profile ending in the window", false, true,
         profileText(1, 0, TxDefault, Current, {{0, 6000}}, "{'duration': <uint32 600>}"), 1, 1, "",
         "tessard's DeratingMaxAmpere of PB: 1"},
        {"a profile over the whole window", false, false, profileText(1, 0, TxDefault, Current, {{0, 6000}}), 0, 1,
         "[(0, 4140000, " + p3 + ")]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before the manager is made, so that it does not start with the profile of the
        // case before.
        std::filesystem::remove(profilesPath());
        makeManager(2);
        if (!c.profile.empty())
            add(1, c.profile);
        // An empty optional plays the failed read. It differs from 0, which would be a real
        // maximum.
        tessard->deratingMaxAmpere_mA = c.deratingKnown ? std::optional<std::int32_t>(16000) : std::nullopt;
        tessard->numberPhases = c.phasesKnown ? std::optional<std::uint32_t>(3) : std::nullopt;
        if (c.failure.empty()) {
            // The window is 3600 s. A profile of 600 s leaves 3000 s that only the maximum can
            // fill, so it fails without one, while an unlimited profile fills the window by
            // itself. Its 6000 mA becomes 230 x 3 x 6000 = 4140000 mW, with 3 phases although that
            // read failed too.
            const std::string answer = composite(3600, c.unit, c.board);
            // Only the periods are searched for, so the start, the unit and the dictionary at the
            // end are not compared here.
            EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
            continue;
        }
        try {
            composite(3600, c.unit, c.board);
            ADD_FAILURE() << "answered";
        } catch (const std::runtime_error& e) {
            // The cases hold the part of the text that varies, the value and the board; the rest
            // is the same for each failure.
            EXPECT_EQ(std::string(e.what()), c.failure + " could not be read: the schedule needs the board's maximum");
        }
    }
}

// Periods and infos are kept apart from the start and unit, which the test adds itself when it
// puts the whole expected tuple together.
struct WindowCase {
    const char* name;
    std::string profile;
    std::uint32_t duration;
    std::uint32_t unit;
    std::string periods;  // the a(uia{sv}) text
    std::string infos;
};

// Starts in the answer count from the moment of the request and not from the start of the
// profile's schedule.
TEST_F(CompositeScheduleTest, ListsThePeriodsOfTheWindowFromNow)
{
    auto phases = [](int n) { return "{'numberPhases': <uint32 " + std::to_string(n) + ">}"; };
    // At T0 this schedule is 150 s old, so its period at 100 is the one running and is listed with
    // start 0; the earlier one is over.
    const std::string started150sAgo = "{'startSchedule': <uint32 " + std::to_string(T0 - 150) + ">}";
    // The window is half open: with 600 s asked, a period at 600 is left out. Nothing is listed
    // for the time before a schedule begins, but a closing period follows one that ends early.
    // Conversion uses 230 V per phase: 11000000 mW / 690 gives 15942 mA after dropping the
    // fraction, and 16000 mA on one phase gives 3680000 mW. 2000000000 mA x 690 is far above the
    // largest signed 32-bit value, so 2147483647 is answered.
    const WindowCase cases[] = {
        {"a schedule that started 150 s ago, periods at 0 and 100",
         profileText(1, 0, TxDefault, Current, {{0, 6000}, {100, 8000}}, started150sAgo), 600, 1,
         "[(0, 8000, " + phases(3) + ")]", "{'duration': <uint32 600>}"},
        {"a schedule starting in 100 s",
         profileText(1, 0, TxDefault, Current, {{0, 6000}},
                     "{'startSchedule': <uint32 " + std::to_string(T0 + 100) + ">}"),
         600, 1, "[(100, 6000, " + phases(3) + ")]", "{'duration': <uint32 600>}"},
        {"a profile of 600 s gets a closing period at the board maximum",
         profileText(1, 0, TxDefault, Current, {{0, 6000}}, "{'duration': <uint32 600>}"), 3600, 1,
         "[(0, 6000, " + phases(3) + "), (600, 16000, " + phases(3) + ")]", "{'duration': <uint32 3600>}"},
        {"periods after the requested window are left out",
         profileText(1, 0, TxDefault, Current, {{0, 6000}, {300, 8000}, {600, 10000}, {900, 12000}}), 600, 1,
         "[(0, 6000, " + phases(3) + "), (300, 8000, " + phases(3) + ")]", "{'duration': <uint32 600>}"},
        {"a power profile asked in current",
         profileText(1, 0, TxDefault, Power, {{0, 11000000}}, "{'minChargingRate': <6.0>}"), 600, 1,
         "[(0, 15942, " + phases(3) + ")]", "{'duration': <uint32 600>, 'minChargingRate': <6.0>}"},
        {"a current profile asked in power",
         profileText(1, 0, TxDefault, Current, {{0, 16000, phases(1)}}), 600, 0,
         "[(0, 3680000, " + phases(1) + ")]", "{'duration': <uint32 600>}"},
        {"a period whose power exceeds 32 bits is clamped",
         profileText(1, 0, TxDefault, Current, {{0, 2000000000}}), 600, 0,
         "[(0, 2147483647, " + phases(3) + ")]", "{'duration': <uint32 600>}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeManager(2);
        add(1, c.profile);
        EXPECT_EQ(composite(c.duration, c.unit),
                  "(" + now + ", " + std::to_string(c.unit) + ", " + c.periods + ", " + c.infos + ")");
        // The next manager would otherwise find this case's profile in the file and mix it with
        // its own.
        std::filesystem::remove(profilesPath());
    }
}

TEST_F(CompositeScheduleTest, AnswersTheScheduleOfTheLastPurposeThatHasOne)
{
    // A TxProfile applies to a transaction, so board 1 has one before the profile is added.
    manager->transactionStarted(1);
    add(1, profileText(1, 9, TxDefault, Current, {{0, 10000}}));
    add(1, profileText(2, 1, TxProfile, Current, {{0, 12000}}));
    add(1, profileText(3, 0, ExternalConstraints, Current, {}));  // no period: no schedule
    // The purpose decides before the stack level: the TxProfile at level 1 wins over the
    // TxDefaultProfile at level 9. The ExternalConstraints profile would come later still, but
    // without periods it is passed over.
    EXPECT_EQ(composite(600, 1), "(" + now + ", 1, [(0, 12000, {'numberPhases': <uint32 3>})], "
                                 "{'duration': <uint32 600>})");

    // The station's own list, with board 1's maxima.
    add(0, profileText(4, 0, ExternalConstraints, Current, {{0, 6000}}));
    // Empties the record, so the check after the request sees only the reads that this request
    // caused.
    tessard->takeAll();
    EXPECT_EQ(composite(60, 1, 0), "(" + now + ", 1, [(0, 6000, {'numberPhases': <uint32 3>})], "
                                   "{'duration': <uint32 60>})");
    EXPECT_EQ(tessard->takeAll(), (Lines{"read derating PB0", "read phases PB0"}));
    // With two boards the valid indexes are 0 to 2, and the next one is refused by an exception
    // instead of an empty answer.
    EXPECT_THROW(composite(60, 1, 3), std::out_of_range);
}

// Two views of one situation: answer is what a caller is told for the coming hour, given is what
// the board is told now. The limit of the first period and the one in given must agree.
struct CombinationCase {
    const char* name;
    std::vector<std::string> station;  // profiles of index 0
    std::vector<std::string> board;    // profiles of board 1
    std::uint32_t unit;
    std::string answer;  // board 1's periods and infos
    std::string given;   // the evaluation's call for board 1 now; empty: none
};

TEST_F(CompositeScheduleTest, ABoardsScheduleIsWhatTheEvaluationGivesItUnderTheStationsLimits)
{
    // Set above the 12000 and 20000 mA used below, so a cap, a board's own limit and the maximum
    // can be told apart in the answer.
    tessard->deratingMaxAmpere_mA = 32000;
    const std::string p3 = "{'numberPhases': <uint32 3>}";
    const std::string hour = "{'duration': <uint32 3600>}";
    // Fixes the start at T0, so a period at 300 in the profile is also at 300 in the answer.
    const std::string fromNow = "{'startSchedule': <uint32 " + std::to_string(T0) + ">}";
    const std::string tenMinutesFromNow =
        "{'startSchedule': <uint32 " + std::to_string(T0) + ">, 'duration': <uint32 600>}";
    const auto external = [](std::uint32_t id, std::int32_t limit, const std::string& schedule = "{}") {
        return profileText(id, 0, ExternalConstraints, Current, {{0, limit}}, schedule);
    };
    const auto txDefault = [](std::uint32_t id, std::int32_t limit) {
        return profileText(id, 0, TxDefault, Current, {{0, limit}});
    };
    // At each moment the lower limit holds: 12000 against 32000 gives 12000, and 12000 against
    // 10000 gives 10000. Limits in different units are compared after conversion, so 11000000 mW
    // counts as 15942 mA on three phases. When the station's limit runs out at 600 s, the board's
    // own 20000 returns, or the maximum of 32000 if it has no profile.
    const CombinationCase cases[] = {
        {"the station's external constraints hold a board without profiles", {external(1, 12000)}, {}, 1,
         "[(0, 12000, " + p3 + ")], " + hour, "PB1 12000 mA 3"},
        {"they cap the board's own higher limit", {external(1, 12000)}, {txDefault(2, 32000)}, 1,
         "[(0, 12000, " + p3 + ")], " + hour, "PB1 12000 mA 3"},
        {"a lower limit of the board's own stays", {external(1, 12000)}, {txDefault(2, 10000)}, 1,
         "[(0, 10000, " + p3 + ")], " + hour, "PB1 10000 mA 3"},
        {"the station's MaxProfile in power caps a current",
         {profileText(1, 0, MaxProfile, Power, {{0, 11000000}})}, {txDefault(2, 32000)}, 1,
         "[(0, 15942, " + p3 + ")], " + hour, "PB1 15942 mA 3"},
        {"the board's own external constraints cap its TxDefaultProfile", {},
         {external(1, 10000), txDefault(2, 20000)}, 1, "[(0, 10000, " + p3 + ")], " + hour, "PB1 10000 mA 3"},
        {"a board period below the cap shows from its start", {external(1, 12000)},
         {profileText(2, 0, TxDefault, Current, {{0, 20000}, {300, 8000}}, fromNow)}, 1,
         "[(0, 12000, " + p3 + "), (300, 8000, " + p3 + ")], " + hour, "PB1 12000 mA 3"},
        {"the station's limit ends with its duration", {external(1, 12000, tenMinutesFromNow)},
         {txDefault(2, 20000)}, 1, "[(0, 12000, " + p3 + "), (600, 20000, " + p3 + ")], " + hour,
         "PB1 12000 mA 3"},
        {"after the station default the board maximum applies", {external(1, 12000, tenMinutesFromNow)}, {}, 1,
         "[(0, 12000, " + p3 + "), (600, 32000, " + p3 + ")], " + hour, "PB1 12000 mA 3"},
        // 230 V x 3 phases x 12000 mA
        {"asked in power", {external(1, 12000)}, {}, 0, "[(0, 8280000, " + p3 + ")], " + hour, "PB1 12000 mA 3"},
        {"no profile anywhere: the board maximum without infos", {}, {}, 1, "[(0, 32000, " + p3 + ")], {}",
         "PB1 remove"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeManager(2)->setEvaluationRequest([] {});
        if (!c.station.empty())
            manager->addChargingProfile(profiles(c.station), 0);
        if (!c.board.empty())
            manager->addChargingProfile(profiles(c.board), 1);
        EXPECT_EQ(composite(3600, c.unit), "(" + now + ", " + std::to_string(c.unit) + ", " + c.answer + ")");

        // Drops the reads made while answering, so that what is taken below comes from the
        // evaluation.
        tessard->takeAll();
        manager->evaluate();
        // The blank in the prefix ends the board number, and lines of another form, such as reads
        // or calls for board 2, do not match.
        Lines given;
        for (const auto& call : tessard->takeCalls())
            if (call.rfind("PB1 ", 0) == 0)
                given.push_back(call);
        // The evaluation speaks in mA even where the schedule was asked in power: 12000 mA here
        // goes with 8280000 mW there.
        EXPECT_EQ(given, c.given.empty() ? Lines{} : Lines{c.given});
        std::filesystem::remove(profilesPath());
    }
}

TEST_F(CompositeScheduleTest, TheStationAnswersItsOwnLimitCappedByItsMaxProfile)
{
    add(0, profileText(1, 0, MaxProfile, Current, {{0, 10000}}));
    add(0, profileText(2, 0, ExternalConstraints, Current, {{0, 12000}}));
    // Of 12000 and 10000 the lower one is answered, although ExternalConstraints is the later
    // purpose.
    EXPECT_EQ(composite(60, 1, 0), "(" + now + ", 1, [(0, 10000, {'numberPhases': <uint32 3>})], "
                                   "{'duration': <uint32 60>})");
    // Board 2 has no profile of its own and still gets the capped limit of the station.
    EXPECT_EQ(composite(60, 1, 2), "(" + now + ", 1, [(0, 10000, {'numberPhases': <uint32 3>})], "
                                   "{'duration': <uint32 60>})");
}

}  // namespace
