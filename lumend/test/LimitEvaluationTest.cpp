// The evaluation pass in-process: which limitation every index gets, what
// goes to tessard and when it goes again.

#include "ManagerTestSupport.hpp"

#include <Deadline.hpp>
#include <JournalCapture.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <future>

namespace {

using namespace lumendtest;

// The optional part of a schedule period as GVariant text. The tests that leave it out expect
// three phases as well.
const std::string threePhases = "{'numberPhases': <uint32 3>}";

// The manager runs against a fake tessard that records calls as lines, on a clock the tests move.
// A test may call start() several times; added profiles are kept in a file, so cases that add some
// remove it first.
class LimitEvaluationTest : public ::testing::Test, public ManagerFixture {
protected:
    // A manager whose transaction starts make no pass of their own (as with
    // a running scheduler), so every test decides when a pass runs.
    std::shared_ptr<charging::ChargingProfileManager> start(unsigned boards = 2)
    {
        auto made = makeManager(boards);
        // A start of a transaction asks for a pass through this callback. Being empty, it drops
        // the request, and its pass cannot mix its calls with those a test expects.
        made->setEvaluationRequest([] {});
        return made;
    }

    void add(unsigned board, const std::string& element) { manager->addChargingProfile(profiles({element}), board); }

    Lines pass()
    {
        // evaluate() returns after its calls are made, and takeCalls() empties the record, so each
        // result holds one pass alone. Calls that failed are in it too.
        manager->evaluate();
        return tessard->takeCalls();
    }

    testtools::JournalCapture journal;
};

TEST_F(LimitEvaluationTest, AnElevenKilowattCapReducesATxProfileAndIsTheDefaultOfAnotherBoard)
{
    start();
    manager->transactionStarted(1);
    add(0, profileText(1, 1, MaxProfile, Power, {{0, 11000000}}));
    add(1, profileText(2, 1, TxProfile, Current, {{0, 32000, threePhases}}));

    // 11000000 mW / (3 * 230 V) gives 15942 mA for board 1. Board 2 has no profile, so the cap
    // itself becomes its limitation and stays in mW.
    EXPECT_EQ(pass(), (Lines{"PB0 11000000 mW 3", "PB1 15942 mA 3", "PB2 11000000 mW 3"}));
    EXPECT_TRUE(journal.contains(LOG_INFO, "Reducing limit 32000 mA to 15942 mA (max. limit)"));
    EXPECT_TRUE(journal.contains(LOG_INFO, "found active TxProfile schedule period which defines for PB: 1, "
                                           "limit: 15942 mA, numberPhases: 3"));
    EXPECT_TRUE(journal.contains(LOG_INFO, "no active schedule period found, using default for PB: 2, "
                                           "limit: 11000000 mW, numberPhases: 3"));
    EXPECT_EQ(pass(), Lines{});  // nothing changed
}

TEST_F(LimitEvaluationTest, AStationWithoutProfilesWithdrawsWhatTessardHoldsOnceAfterTheStart)
{
    // What a lumend before this one set is not known: the first pass
    // withdraws it at every board. tessard applies the station's limitation
    // to a board, so with boards there is nothing to withdraw for the station.
    const struct {
        unsigned boards;
        Lines firstPass;
    } cases[] = {{2, {"PB1 remove", "PB2 remove"}}, {1, {"PB1 remove"}}, {0, {"PB0 remove"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.boards) + " boards");
        start(c.boards);
        // Drops what making the manager logged, as the whole list of info messages is compared
        // below.
        journal.clear();
        EXPECT_EQ(pass(), c.firstPass);
        EXPECT_EQ(journal.messages(LOG_INFO),
                  Lines{"First evaluation since the start: sending the limitation of every power board to tessard"});
        // Three hours pass without a call: time alone is no reason to send again.
        for (int i = 0; i < 3; ++i) {
            clock->advance(3600);
            EXPECT_EQ(pass(), Lines{});
        }
        // With 0 boards there is no board 1 to start a transaction on.
        if (c.boards != 0) {
            manager->transactionStarted(1);
            EXPECT_EQ(pass(), Lines{});
        }
    }
}

// The number stays 16000 and only the unit changes, yet the limit is a very different one: 16000
// mW on three phases at 230 V is about 23 mA. A comparison of the bare numbers would miss it. The
// second profile has the id of the first and replaces it.
TEST_F(LimitEvaluationTest, SendsAChangeOfUnitAlone)
{
    start(1);
    add(1, profileText(1, 1, TxDefault, Current, {{0, 16000}}));
    EXPECT_EQ(pass(), Lines{"PB1 16000 mA 3"});
    add(1, profileText(1, 1, TxDefault, Power, {{0, 16000}}));
    EXPECT_EQ(pass(), Lines{"PB1 16000 mW 3"});
}

// The unsigned is the index a profile is added to, 0 for the station; profiles are added in the
// order given.
struct LowerLimitCase {
    const char* name;
    std::vector<std::pair<unsigned, std::string>> profiles;
    Lines expected;
    std::string reduction;  // "" when none is logged
};

TEST_F(LimitEvaluationTest, TheLowerLimitWinsAtEveryBoard)
{
    // Caps are compared in the unit of the limit they cap: 4140000 mW / (3 * 230 V) = 6000 mA.
    // With 0 phases no current can be worked out from a power, and the result is 0 mA. A cap of
    // 10000000 mA is 6900000000 mW, beyond the 4294967295 that 32 bits hold; clamped, it is still
    // above 11000000 mW and reduces nothing. Where PB0 shows 12000 mA under a cap of 16000 mA, the
    // station's call carries board 1's lower limit.
    const LowerLimitCase cases[] = {
        {"external constraints of the station cap its TxDefault",
         {{0, profileText(1, 0, ExternalConstraints, Current, {{0, 6000}})},
          {0, profileText(2, 0, TxDefault, Current, {{0, 32000}})}},
         {"PB0 6000 mA 3", "PB1 6000 mA 3", "PB2 6000 mA 3"},
         "Reducing limit 32000 mA to 6000 mA (external constraints)"},
        {"external constraints of the station cap a board's TxProfile",
         {{0, profileText(1, 0, ExternalConstraints, Current, {{0, 6000}})},
          {1, profileText(2, 0, TxProfile, Current, {{0, 32000}})}},
         {"PB0 6000 mA 3", "PB1 6000 mA 3", "PB2 6000 mA 3"},
         "Reducing limit 32000 mA to 6000 mA (external constraints)"},
        {"a board's own external constraints cap only that board",
         {{1, profileText(1, 0, ExternalConstraints, Current, {{0, 10000}})},
          {1, profileText(2, 0, TxProfile, Current, {{0, 32000}})},
          {2, profileText(2, 0, TxProfile, Current, {{0, 32000}})}},
         {"PB1 10000 mA 3", "PB2 32000 mA 3"},
         "Reducing limit 32000 mA to 10000 mA (external constraints)"},
        {"external constraints in power cap a TxProfile in current",
         {{0, profileText(1, 0, ExternalConstraints, Power, {{0, 4140000}})},
          {1, profileText(2, 0, TxProfile, Current, {{0, 16000}})}},
         {"PB0 4140000 mW 3", "PB1 6000 mA 3", "PB2 4140000 mW 3"},
         "Reducing limit 16000 mA to 6000 mA (external constraints)"},
        {"a lower TxProfile stays as it is",
         {{0, profileText(1, 0, ExternalConstraints, Current, {{0, 16000}})},
          {1, profileText(2, 0, TxProfile, Current, {{0, 12000}})}},
         {"PB0 12000 mA 3", "PB1 12000 mA 3", "PB2 16000 mA 3"},
         ""},
        {"a TxProfile beats a TxDefault of a higher stack level",
         {{1, profileText(1, 5, TxDefault, Current, {{0, 10000}})},
          {1, profileText(2, 1, TxProfile, Current, {{0, 20000}})}},
         {"PB1 20000 mA 3", "PB2 remove"},
         ""},
        {"of two TxDefaults the higher stack level wins",
         {{1, profileText(1, 3, TxDefault, Current, {{0, 10000}})},
          {1, profileText(2, 5, TxDefault, Current, {{0, 20000}})}},
         {"PB1 20000 mA 3", "PB2 remove"},
         ""},
        {"phases 0 under a cap in power reduce to 0",
         {{0, profileText(1, 0, MaxProfile, Power, {{0, 11000000}})},
          {1, profileText(2, 0, TxDefault, Current, {{0, 16000, "{'numberPhases': <uint32 0>}"}})}},
         {"PB0 11000000 mW 3", "PB1 0 mA 0", "PB2 11000000 mW 3"},
         "Reducing limit 16000 mA to 0 mA (max. limit)"},
        {"a cap whose power exceeds 32 bits is clamped, not wrapped",
         {{0, profileText(1, 0, MaxProfile, Current, {{0, 10000000}})},
          {0, profileText(2, 0, TxDefault, Power, {{0, 11000000}})}},
         {"PB0 11000000 mW 3", "PB1 11000000 mW 3", "PB2 11000000 mW 3"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The profiles of the case before would otherwise be loaded by the next manager.
        std::filesystem::remove(profilesPath());
        start();
        // Both boards get a transaction because the TxProfiles count from one; the cases with a
        // TxDefault alone do not need it.
        manager->transactionStarted(1);
        manager->transactionStarted(2);
        for (const auto& [board, element] : c.profiles)
            add(board, element);
        journal.clear();
        EXPECT_EQ(pass(), c.expected);
        // The whole list of reductions is compared, so a surplus line fails as well. In the first
        // case three calls carry 6000 mA, but one reduction is logged.
        Lines reductions;
        for (const auto& message : journal.messages(LOG_INFO))
            if (message.rfind("Reducing", 0) == 0)
                reductions.push_back(message);
        EXPECT_EQ(reductions, c.reduction.empty() ? Lines{} : Lines{c.reduction});
        EXPECT_EQ(pass(), Lines{});
    }
}

TEST_F(LimitEvaluationTest, SendsTheBoardsAgainAfterEveryCallForTheStation)
{
    start();
    manager->transactionStarted(1);
    add(0, profileText(1, 0, ExternalConstraints, Current, {{0, 14000}}));
    add(1, profileText(2, 0, TxProfile, Current, {{0, 12000}}));
    // Board 1's 12000 mA is below the cap, so the station is sent 12000 mA too. Board 2 has no
    // profile and gets the cap, 14000 mA.
    EXPECT_EQ(pass(), (Lines{"PB0 12000 mA 3", "PB1 12000 mA 3", "PB2 14000 mA 3"}));

    // tessard applies the station's limitation to the board itself: board
    // 1's own must follow it again (the station's is sent as board 1's,
    // which is lower).
    add(0, profileText(1, 0, ExternalConstraints, Current, {{0, 16000}}));
    // Only board 2's value differs from the pass before. PB0 goes again with the same 12000 mA
    // because the station's own limitation rose from 14000 to 16000 mA, and board 1 follows it.
    EXPECT_EQ(pass(), (Lines{"PB0 12000 mA 3", "PB1 12000 mA 3", "PB2 16000 mA 3"}));
    EXPECT_EQ(pass(), Lines{});
}

TEST_F(LimitEvaluationTest, ResetsABoardOnceWhenItsLastProfileGoes)
{
    start();
    manager->transactionStarted(1);
    add(1, profileText(1, 0, TxProfile, Current, {{0, 16000}}));
    // The withdrawal for board 2 belongs to the first pass after the start; it is not repeated
    // below.
    EXPECT_EQ(pass(), (Lines{"PB1 16000 mA 3", "PB2 remove"}));

    // The end of the transaction removes the board's TxProfile, its last profile.
    manager->transactionEnded(1);
    journal.clear();
    EXPECT_EQ(pass(), Lines{"PB1 remove"});
    EXPECT_EQ(journal.messages(LOG_INFO), Lines{"Reset limitation for PB: 1"});
    EXPECT_EQ(pass(), Lines{});
}

TEST_F(LimitEvaluationTest, ResetsTheStationLikeABoard)
{
    start();
    add(0, profileText(1, 0, TxDefault, Current, {{0, 16000}}));
    EXPECT_EQ(pass(), (Lines{"PB0 16000 mA 3", "PB1 16000 mA 3", "PB2 16000 mA 3"}));

    manager->removeChargingProfiles(queries("[{'chargingProfileId': <uint32 1>}]"), 0);
    // The boards had their limitation from the station, so each is withdrawn together with it.
    EXPECT_EQ(pass(), (Lines{"PB0 remove", "PB1 remove", "PB2 remove"}));
    EXPECT_EQ(pass(), Lines{});
}

TEST_F(LimitEvaluationTest, RetriesAFailedCallEveryPassUntilTessardTakesIt)
{
    start();
    add(1, profileText(1, 0, TxDefault, Current, {{0, 16000}}));
    // Calls for the listed indexes fail but are still recorded, so a failed attempt shows up as a
    // line.
    tessard->setFailing({1});
    EXPECT_EQ(pass(), (Lines{"PB1 16000 mA 3", "PB2 remove"}));
    // Only the failed call is repeated; board 2's withdrawal was taken. No station call is
    // involved, which would bring the other boards along.
    EXPECT_EQ(pass(), Lines{"PB1 16000 mA 3"});
    tessard->setFailing({});
    EXPECT_EQ(pass(), Lines{"PB1 16000 mA 3"});
    EXPECT_EQ(pass(), Lines{});

    // A failed reset is retried too.
    manager->removeChargingProfiles(queries("[{'chargingProfileId': <uint32 1>}]"), 1);
    // The limitation is gone from the profiles, but tessard still holds it. The withdrawal
    // therefore stays due until a call succeeds.
    tessard->setFailing({1});
    EXPECT_EQ(pass(), Lines{"PB1 remove"});
    tessard->setFailing({});
    EXPECT_EQ(pass(), Lines{"PB1 remove"});
    EXPECT_EQ(pass(), Lines{});
}

TEST_F(LimitEvaluationTest, SendsEveryBoardsStateAgainToANewOwnerOfTessardsName)
{
    // The expected lines serve twice, for the first pass and for the new owner. In the first case
    // the station's 16000 mA is sent as 10000 mA, the lower limit of board 2.
    const struct {
        const char* name;
        std::vector<std::pair<unsigned, std::string>> profiles;
        Lines everything;
    } cases[] = {
        {"the station limited",
         {{0, profileText(1, 0, TxDefault, Current, {{0, 16000}})},
          {2, profileText(2, 0, TxDefault, Current, {{0, 10000}})}},
         {"PB0 10000 mA 3", "PB1 16000 mA 3", "PB2 10000 mA 3"}},
        {"a board without a limitation",
         {{2, profileText(2, 0, TxDefault, Current, {{0, 10000}})}},
         {"PB1 remove", "PB2 10000 mA 3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(profilesPath());
        start();
        for (const auto& [board, element] : c.profiles)
            add(board, element);
        EXPECT_EQ(pass(), c.everything);
        EXPECT_EQ(pass(), Lines{});

        // Stands for a restart of tessard: the profiles are the same, but the new owner knows none
        // of the limitations.
        ++tessard->generation;
        journal.clear();
        EXPECT_EQ(pass(), c.everything);
        // The reason is logged before the messages about single boards, hence the first entry.
        EXPECT_EQ(journal.messages(LOG_INFO).front(), "tessard has a new owner: sending every charging limitation again");
        EXPECT_EQ(pass(), Lines{});
    }
}

TEST_F(LimitEvaluationTest, DecidesNothingWhileTessardsNameHasNoOwner)
{
    start();
    add(1, profileText(1, 0, TxDefault, Current, {{0, 16000}}));
    tessard->absent = true;  // lumend started before tessard
    // The pass without an owner does not count as the first one: the message checked below is
    // still that of the first evaluation, although the generation has moved on as well.
    EXPECT_EQ(pass(), Lines{});
    tessard->absent = false;
    ++tessard->generation;
    journal.clear();
    EXPECT_EQ(pass(), (Lines{"PB1 16000 mA 3", "PB2 remove"}));
    EXPECT_EQ(journal.messages(LOG_INFO).front(),
              "First evaluation since the start: sending the limitation of every power board to tessard");

    // tessard goes while a profile changes; its next owner gets everything.
    tessard->absent = true;
    // Replaces the profile with the same id while nobody can be told about it.
    add(1, profileText(1, 0, TxDefault, Current, {{0, 10000}}));
    EXPECT_EQ(pass(), Lines{});
    tessard->absent = false;
    ++tessard->generation;
    // Board 2's withdrawal had been taken by the previous owner and goes again to this one.
    EXPECT_EQ(pass(), (Lines{"PB1 10000 mA 3", "PB2 remove"}));
    EXPECT_EQ(pass(), Lines{});
}

TEST_F(LimitEvaluationTest, ASlowTessardHoldsUpNoOtherOperationOfTheManager)
{
    start();
    add(1, profileText(1, 0, TxDefault, Current, {{0, 16000}}));
    // entered tells the test that the pass is inside a call to tessard; release lets that call go
    // on.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    tessard->duringCall = [&, released] {
        entered.set_value();
        released.wait();
    };
    // On a thread of its own, because evaluate() stays in the call until the test releases it.
    auto pass = std::async(std::launch::async, [&] { manager->evaluate(); });
    ASSERT_EQ(entered.get_future().wait_for(testtools::scaled(std::chrono::seconds(5))), std::future_status::ready);

    // What the main loop does while the pass waits for tessard.
    auto mainLoop = std::async(std::launch::async, [&] {
        add(2, profileText(2, 0, TxDefault, Current, {{0, 10000}}));
        manager->removeChargingProfiles(queries("[{'chargingProfileId': <uint32 2>}]"), 2);
        manager->transactionStarted(1);
        manager->transactionEnded(1);
        manager->getCompositeSchedule(T0, 600, 1, 1);
    });
    // A bounded wait: if the manager kept a lock during the call, this turns false instead of
    // hanging.
    const bool served = mainLoop.wait_for(testtools::scaled(std::chrono::seconds(5))) == std::future_status::ready;
    // Released before served is checked. A future from std::async waits for its thread when it is
    // destroyed, so leaving the test with the call still held would hang it.
    release.set_value();
    pass.get();
    ASSERT_TRUE(served) << "the manager waited for tessard";
    // Rethrows whatever one of the operations threw.
    mainLoop.get();
    // The callback refers to locals of this test and must not outlive them.
    tessard->duringCall = nullptr;
    EXPECT_EQ(tessard->takeCalls(), Lines{"PB1 16000 mA 3"});
}

// Board 2's transaction starts 1000 s before board 1's, and both boards carry the same profile
// under the same id. A start shared between the boards would therefore show as equal limits.
TEST_F(LimitEvaluationTest, CountsATxProfileFromTheTransactionOfItsBoard)
{
    start();
    clock->set(T0 + 1000);
    manager->transactionStarted(2);
    clock->set(T0 + 2000);
    manager->transactionStarted(1);
    add(1, profileText(1, 0, TxProfile, Current, {{0, 6000}, {600, 10000}}));
    add(2, profileText(1, 0, TxProfile, Current, {{0, 6000}, {600, 10000}}));

    clock->set(T0 + 2300);  // board 1: 300 s into its transaction, board 2: 1300 s
    EXPECT_EQ(pass(), (Lines{"PB1 6000 mA 3", "PB2 10000 mA 3"}));
    // Board 1 is now 700 s into its transaction and past the step at 600 s. Board 2 was past it
    // already, so its limit is unchanged and no call goes out.
    clock->set(T0 + 2700);
    EXPECT_EQ(pass(), (Lines{"PB1 10000 mA 3"}));
}

TEST_F(LimitEvaluationTest, KeepsTheStartOfATransactionThatIsReportedAgain)
{
    start(1);
    manager->transactionStarted(1);
    add(1, profileText(1, 0, TxProfile, Current, {{0, 6000}, {600, 10000}}));
    // 700 s after the start the period that begins at 600 s applies.
    clock->set(T0 + 700);
    EXPECT_EQ(pass(), Lines{"PB1 10000 mA 3"});

    // A restarted morvend reports the running transaction once more.
    manager->transactionStarted(1);
    // The clock stands at T0 + 700, but the start stays T0. Were it moved, the board would fall
    // back to 6000 mA in the middle of its transaction.
    EXPECT_EQ(manager->transactionStart(1), T0);
    EXPECT_EQ(pass(), Lines{});

    // After its end the next transaction counts from its own start.
    manager->transactionEnded(1);
    manager->transactionStarted(1);
    // The end has cleared the old start, so this report is taken as a new transaction.
    EXPECT_EQ(manager->transactionStart(1), T0 + 700);
}

TEST_F(LimitEvaluationTest, SkipsAProfileWhoseTimesCannotBeWorkedOut)
{
    // A Recurring profile without recurrencyKind can only come from the file.
    const auto broken = profileWith([](ChargingProfile& p) {
        p.chargingProfileId = 9;
        p.stackLevel = 9;
        p.chargingProfilePurpose = charging::ChargingProfilePurpose::TxDefaultProfile;
        p.chargingProfileKind = charging::ChargingProfileKind::Recurring;
        p.chargingSchedule.duration = 3600;
        p.chargingSchedule.chargingSchedulePeriod = {ChargingSchedulePeriod(0, 6000)};
    });
    const auto good = profileWith([](ChargingProfile& p) {
        p.chargingProfilePurpose = charging::ChargingProfilePurpose::TxDefaultProfile;
        p.chargingSchedule.chargingSchedulePeriod = {ChargingSchedulePeriod(0, 10000)};
    });
    // One list per index: the station's is empty, board 1 has both profiles. The file must be
    // there before the manager is made and initialised.
    dir.write("profiles.json", charging::ProfilesFile::text({{}, {broken, good}}));
    start(1);
    manager->init();
    // Drops calls made so far, so that the next result is that of one pass.
    tessard->takeCalls();

    EXPECT_EQ(pass(), Lines{"PB1 10000 mA 3"});

    // The composite schedule passes over the broken profile too and gives 10000 mA for all 600 s.
    EXPECT_EQ(printed(manager->getCompositeSchedule(T0, 600, 1, 1)), "(" + std::to_string(T0) +
                                          ", 1, [(0, 10000, {'numberPhases': <uint32 3>})], "
                                    "{'duration': <uint32 600>})");
}

}  // namespace

// tessard applies the station's limitation to the boards as well, and a
// board's own call follows the station's: the station is never sent more
// than a board's own limitation, which the board would hold until its own
// call comes. Where a board's is lower, the station's call carries it.
TEST_F(LimitEvaluationTest, NeverSendsTheStationMoreThanABoardHolds)
{
    // The comparison works across units: 11040000 mW / (3 * 230 V) = 16000 mA, above board 1's
    // 10000 mA, and the station's call then goes out in the board's unit. With several boards the
    // smallest value counts: of 16000, 12000 and 8000 mA the station gets 8000.
    const struct {
        const char* name;
        unsigned boards;
        std::vector<std::pair<unsigned, std::string>> profiles;
        Lines everything;  // the first pass, and again for tessard's new owner
        std::string lowered;  // the info line, "" when the station's is sent as it is
    } cases[] = {
        {"a station maximum above a board's transaction profile", 1,
         {{0, profileText(1, 0, MaxProfile, Current, {{0, 16000}})},
          {1, profileText(2, 0, TxProfile, Current, {{0, 10000}})}},
         {"PB0 10000 mA 3", "PB1 10000 mA 3"},
         "Sending the station the lower limitation of PB: 1 (10000 mA): tessard applies the station's to the boards"},
        {"a station maximum in power above a board's in current", 1,
         {{0, profileText(1, 0, MaxProfile, Power, {{0, 11040000}})},
          {1, profileText(2, 0, TxDefault, Current, {{0, 10000}})}},
         {"PB0 10000 mA 3", "PB1 10000 mA 3"},
         "Sending the station the lower limitation of PB: 1 (10000 mA): tessard applies the station's to the boards"},
        {"the lowest of the boards", 3,
         {{0, profileText(1, 0, TxDefault, Current, {{0, 16000}})},
          {2, profileText(2, 0, TxDefault, Current, {{0, 12000}})},
          {3, profileText(3, 0, TxDefault, Current, {{0, 8000}})}},
         {"PB0 8000 mA 3", "PB1 16000 mA 3", "PB2 12000 mA 3", "PB3 8000 mA 3"},
         "Sending the station the lower limitation of PB: 3 (8000 mA): tessard applies the station's to the boards"},
        {"a station below every board as it is", 1,
         {{0, profileText(1, 0, TxDefault, Current, {{0, 8000}})},
          {1, profileText(2, 0, TxDefault, Current, {{0, 10000}})}},
         {"PB0 8000 mA 3", "PB1 10000 mA 3"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(profilesPath());
        start(c.boards);
        manager->transactionStarted(1);
        for (const auto& [board, element] : c.profiles)
            add(board, element);
        // The second round relies on the generation raised at the end of the first, and expects
        // the same calls and the same message.
        for (const char* when : {"the first pass", "tessard's new owner"}) {
            SCOPED_TRACE(when);
            journal.clear();
            EXPECT_EQ(pass(), c.everything);
            if (c.lowered.empty())
                EXPECT_EQ(journal.countContaining("lower limitation"), 0u);
            else
                EXPECT_TRUE(journal.contains(LOG_INFO, c.lowered));
            EXPECT_EQ(pass(), Lines{});
            // From here on tessard has a new owner, which makes the next round send everything
            // again.
            ++tessard->generation;
        }
    }

    // The station's limitation withdrawn while a board keeps its own: a
    // withdrawal would give the board the highest current until its own
    // call comes.
    std::filesystem::remove(profilesPath());
    start(1);
    add(0, profileText(1, 0, TxDefault, Current, {{0, 16000}}));
    add(1, profileText(2, 0, TxDefault, Current, {{0, 10000}}));
    // The station's 16000 mA is lowered to board 1's 10000 mA from the start.
    EXPECT_EQ(pass(), (Lines{"PB0 10000 mA 3", "PB1 10000 mA 3"}));
    manager->removeChargingProfiles(queries("[{'chargingProfileId': <uint32 1>}]"), 0);
    journal.clear();
    // The calls read as before, but PB0 now stands for a station without a limitation: it is sent
    // board 1's 10000 mA in place of a withdrawal.
    EXPECT_EQ(pass(), (Lines{"PB0 10000 mA 3", "PB1 10000 mA 3"}));
    EXPECT_TRUE(journal.contains(LOG_INFO, "Reset limitation for PB: 0"));
    EXPECT_EQ(pass(), Lines{});
}

// A station call that failed is sent again in a later pass; lowered to a
// board's limitation, tessard gives that to every board, so a board that
// has none (its withdrawal was taken in the pass before) is withdrawn
// again after it.
TEST_F(LimitEvaluationTest, WithdrawsABoardWithoutALimitationAfterARetriedLoweredStationCall)
{
    start(3);
    add(0, profileText(1, 0, TxDefault, Current, {{0, 16000}}));
    add(1, profileText(2, 0, TxDefault, Current, {{0, 10000}}));
    // Boards 2 and 3 have no profile and take the station's 16000 mA, while the station itself is
    // sent board 1's 10000 mA.
    EXPECT_EQ(pass(), (Lines{"PB0 10000 mA 3", "PB1 10000 mA 3", "PB2 16000 mA 3", "PB3 16000 mA 3"}));

    manager->removeChargingProfiles(queries("[{'chargingProfileId': <uint32 1>}]"), 0);
    // The station's call fails while the withdrawals for boards 2 and 3 are taken, so on their own
    // account those two would have nothing left to send.
    tessard->setFailing({0});
    EXPECT_EQ(pass(), (Lines{"PB0 10000 mA 3", "PB1 10000 mA 3", "PB2 remove", "PB3 remove"}));
    // The withdrawal that follows the station's fails for board 3: sent
    // again alone.
    tessard->setFailing({3});
    // The repeated station call is taken this time and puts 10000 mA on every board, so boards 2
    // and 3 are withdrawn after it.
    EXPECT_EQ(pass(), (Lines{"PB0 10000 mA 3", "PB1 10000 mA 3", "PB2 remove", "PB3 remove"}));
    tessard->setFailing({});
    // The station's call and board 2's withdrawal are settled, so the failed one goes alone and
    // draws no others with it.
    EXPECT_EQ(pass(), Lines{"PB3 remove"});
    EXPECT_EQ(pass(), Lines{});
}
