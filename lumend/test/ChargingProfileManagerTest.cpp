// The profile manager's lists: adding with its refusals, removing by query,
// transactions, profiles.json and the start-up replay, in-process over fakes.

#include "ManagerTestSupport.hpp"

#include <JournalCapture.hpp>

#include <gtest/gtest.h>

#include "Eventually.hpp"
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <typeinfo>

namespace {

using namespace lumendtest;
using charging::ChargingProfileManager;

// Gives a profile with a single period from second 0, limited to 16000 mA unless a test says
// otherwise. Id, stack level and purpose are what the manager's collision and refusal rules look
// at, so tests vary those and leave the schedule alone.
std::string currentProfile(std::uint32_t id, std::uint32_t stackLevel, std::uint32_t purpose, std::int32_t limit = 16000)
{
    return profileText(id, stackLevel, purpose, Current, {{0, limit}});
}

// GoogleTest builds a new fixture object for each TEST_F, but the cases looped over inside one
// test share it. That is why those loops delete files and call makeManager again for each case.
class ManagerTest : public ::testing::Test, public ManagerFixture {};

// --- adding ------------------------------------------------------------------------

struct AddCase {
    const char* name;
    std::string entries;                 // entries.json, "" for the defaults
    std::set<unsigned> transactions;     // boards with a running transaction
    // These adds run outside the try block, so each one has to be acceptable under the case's
    // entries. A refusal here fails the test instead of counting as the expected one.
    std::vector<std::pair<unsigned, std::string>> before;  // accepted adds first
    // Index 0 is the station as a whole and boards count from 1, so a manager for two boards has
    // the indexes 0, 1 and 2.
    unsigned board;
    std::string profile;
    // Compared with the whole exception text, so a change of wording in the manager has to be
    // repeated here.
    std::string refusal;                 // "" when the profile is taken
};

// Each case sets up a fresh manager for two boards, starts its transactions, makes the preparatory
// adds and then tries the one add under test. A taken profile must change the lists; a refused one
// must throw invalid_argument with the exact text and leave the lists equal to the snapshot.
TEST_F(ManagerTest, AddsOrRefusesProfilesAsTheRulesSay)
{
    // One period more than the maximum of two that the cases set. Together with twoPeriods it pins
    // the limit as inclusive: 3 is refused, 2 is taken.
    const std::string threePeriods = profileText(9, 1, TxDefault, Current, {{0, 6000}, {60, 8000}, {120, 10000}});
    const std::string twoPeriods = profileText(9, 1, TxDefault, Current, {{0, 6000}, {60, 8000}});
    // The installed maximum counts over all indexes: one profile each on 0, 1 and 2 makes three,
    // so a profile on board 2 with a new id and a new level would be the fourth and is refused. In
    // the last case the new profile has the stored id 1, so it replaces that one and the count
    // stays 3. It is taken although its stack level 9 is above the maximum of 5.
    const AddCase cases[] = {
        {"a TxProfile without a transaction, on the station", "", {}, {}, 0, currentProfile(1, 1, TxProfile),
         "No transaction active. Can't add this TxProfile profile."},
        {"a TxProfile without a transaction, on a board", "", {}, {}, 1, currentProfile(1, 1, TxProfile),
         "No transaction active. Can't add this TxProfile profile."},
        {"a TxProfile on the station during a transaction", "", {1}, {}, 0, currentProfile(1, 1, TxProfile),
         "No specific powerboard given. Can't add this TxProfile profile."},
        {"a TxProfile on the board of the transaction", "", {1}, {}, 1, currentProfile(1, 1, TxProfile), ""},
        {"a TxProfile on a board without a transaction of its own", "", {1}, {}, 2, currentProfile(1, 1, TxProfile),
         "No transaction active. Can't add this TxProfile profile."},
        {"a ChargingStationMaxProfile on a board", "", {}, {}, 1, currentProfile(1, 1, MaxProfile),
         "Specific powerboard given. Can't add this ChargingStationMaxProfile profile."},
        {"a ChargingStationMaxProfile on the station", "", {}, {}, 0, currentProfile(1, 1, MaxProfile), ""},
        {"three periods over a maximum of two", R"({"ChargingScheduleMaxPeriods": 2})", {}, {}, 1, threePeriods,
         "Profile contains to many periods (3). Maximum of allowed periods is: 2"},
        {"two periods within a maximum of two", R"({"ChargingScheduleMaxPeriods": 2})", {}, {}, 1, twoPeriods, ""},
        {"a power profile where only current is allowed",
         R"({"ChargingScheduleAllowedChargingRateUnit": ["Current"]})", {}, {}, 1,
         profileText(1, 1, TxDefault, Power, {{0, 11000000}}),
         "Allowed scheduling unit is mA, but given profile contains unit mW. Can't add this profile."},
        {"a current profile where only current is allowed",
         R"({"ChargingScheduleAllowedChargingRateUnit": ["Current"]})", {}, {}, 1, currentProfile(1, 1, TxDefault),
         ""},
        {"a stack level above the maximum", R"({"ChargeProfileMaxStackLevel": 5})", {}, {}, 1,
         currentProfile(1, 6, TxDefault),
         "MaxStackLevel is 5 and the profile about to be added has stacklevel 6. This profile can't be added."},
        {"a stack level equal to the maximum", R"({"ChargeProfileMaxStackLevel": 5})", {}, {}, 1,
         currentProfile(1, 5, TxDefault), ""},
        {"a fourth profile over an installed maximum of three", R"({"MaxChargingProfilesInstalled": 3})", {},
         {{0, currentProfile(1, 1, TxDefault)}, {1, currentProfile(1, 1, TxDefault)},
          {2, currentProfile(1, 1, TxDefault)}},
         2, currentProfile(2, 2, TxDefault),
         "With given profile, the max. of installed profiles would exceed. Can't add this profile."},
        {"a replacement at the installed maximum, beyond the stack-level maximum",
         R"({"MaxChargingProfilesInstalled": 3, "ChargeProfileMaxStackLevel": 5})", {},
         {{0, currentProfile(1, 1, TxDefault)}, {1, currentProfile(1, 1, TxDefault)},
          {2, currentProfile(1, 1, TxDefault)}},
         2, currentProfile(1, 9, ExternalConstraints), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory is shared by all cases, so settings and profiles written for one case must
        // go before the next manager is made.
        std::filesystem::remove(dir.path("entries.json"));
        std::filesystem::remove(profilesPath());
        makeManager(2, c.entries);
        // Transactions have to run before any profile is added, because a TxProfile is only taken
        // on a board whose transaction is active.
        for (unsigned board : c.transactions)
            manager->transactionStarted(board);
        for (const auto& [board, element] : c.before)
            manager->addChargingProfile(profiles({element}), board);
        // Plain auto makes this a copy, so the later add cannot change it and the comparisons
        // below are meaningful.
        const auto before = manager->profiles();

        if (c.refusal.empty()) {
            EXPECT_NO_THROW(manager->addChargingProfile(profiles({c.profile}), c.board));
            // Holds for the replacement case too: the number of profiles stays the same there, but
            // stack level and purpose differ.
            EXPECT_NE(manager->profiles(), before);
        } else {
            try {
                manager->addChargingProfile(profiles({c.profile}), c.board);
                // Without this line an add that wrongly succeeds would pass unnoticed up to the
                // comparison of the lists. An exception of another type is not caught and fails
                // the test as well.
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()), c.refusal);
            }
            EXPECT_EQ(manager->profiles(), before);
        }
    }
}

// On board 1 the third profile (id 1, level 7) takes the place of the stored id 1, and the fourth
// (id 5) that of id 2, as both are TxDefault at level 3. Two profiles remain of four added. The
// last add shows that an id is unique per list only, as board 2 takes id 1 while board 1 keeps its
// own.
TEST_F(ManagerTest, ReplacesByIdOrByStackLevelAndPurposeWithinOneListOnly)
{
    makeManager();
    // Added in ascending stack level, 1 before 3, so the descending order checked below cannot
    // come from the order of adding.
    manager->addChargingProfile(profiles({currentProfile(1, 1, TxDefault), currentProfile(2, 3, TxDefault)}), 1);
    manager->addChargingProfile(profiles({currentProfile(1, 7, ExternalConstraints, 6000)}), 1);  // same id
    manager->addChargingProfile(profiles({currentProfile(5, 3, TxDefault, 8000)}), 1);  // same level and purpose
    manager->addChargingProfile(profiles({currentProfile(1, 1, TxDefault)}), 2);  // same id, other index

    EXPECT_EQ(ids(1), (std::vector<std::uint32_t>{1, 5}));  // descending stack level: 7, 3
    EXPECT_EQ(ids(2), (std::vector<std::uint32_t>{1}));
    // The outer index is the board and the inner one the position in its list. Purpose and limit
    // show that the new contents are stored, which the ids alone would not tell for id 1.
    EXPECT_EQ(manager->profiles()[1][0].chargingProfilePurpose,
              charging::ChargingProfilePurpose::ChargingStationExternalConstraints);
    EXPECT_EQ(manager->profiles()[1][1].chargingSchedule.chargingSchedulePeriod[0].limit, 8000);
}

// One call carries two profiles and the second one fails. The first has been taken by then and
// stays, so it must also reach the file; otherwise memory and file would disagree and a restart
// would lose a profile that was in force.
TEST_F(ManagerTest, SavesWhatMemoryHoldsWhenAnAddFailsMidway)
{
    // The failure comes from two places: the manager's own rules, here a ChargingStationMaxProfile
    // on a board, and the decoding of the D-Bus value, here a transactionId of the wrong type.
    // Saving must happen on both ways out.
    const struct {
        const char* name;
        std::string second;
        bool refused;  // by the manager; else the adaptor cannot decode it
    } cases[] = {
        {"a second profile that is refused", currentProfile(2, 2, MaxProfile), true},
        {"a second profile that cannot be decoded",
         profileText(2, 2, TxDefault, Current, {{0, 16000}}, "{}", "{'transactionId': <int32 7>}"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(profilesPath());
        makeManager();
        const auto add = [&] {
            // Goes through the D-Bus adaptor and not straight to the manager, since the
            // undecodable case fails while the variant is being turned into a profile.
            dbus::addChargingProfiles(*manager, profileArray({currentProfile(1, 1, TxDefault), c.second}), 1);
        };
        if (c.refused)
            EXPECT_THROW(add(), std::invalid_argument);
        else
            EXPECT_ANY_THROW(add());
        EXPECT_EQ(ids(1), (std::vector<std::uint32_t>{1}));  // the first one takes part in the evaluation ...

        // The new manager starts without the old one's memory and init() reads profiles.json, so
        // the ids checked next can only come from the file.
        makeManager()->init();  // ... and survives a restart
        EXPECT_EQ(ids(1), (std::vector<std::uint32_t>{1}));
    }
}

TEST_F(ManagerTest, DecodingErrorsLeaveTheListsAsTheyWere)
{
    makeManager();
    // This is an array, but of number pairs instead of profile dictionaries, so the failure comes
    // from the elements. The plain number further down fails already as the container.
    const auto notAProfile = variantOf("a(uu)", "[(1, 2)]");
    EXPECT_ANY_THROW(dbus::addChargingProfiles(*manager, notAProfile, 1));
    // Not an array at all (a caller that skipped the signature check): an
    // error, never an abort.
    const Glib::VariantBase number = Glib::Variant<guint32>::create(1);
    EXPECT_THROW(dbus::addChargingProfiles(*manager, number, 1), std::bad_cast);
    EXPECT_THROW(dbus::removeChargingProfiles(*manager, number, 1), std::bad_cast);
    EXPECT_THROW(dbus::removeChargingProfiles(*manager, notAProfile, 1), std::bad_cast);
    // An empty list is valid input and does nothing. The checks at the end show that it does not
    // create the file either.
    EXPECT_NO_THROW(manager->addChargingProfile(profiles({}), 1));
    // The default manager here has two boards, so index 3 is the first one beyond its lists.
    EXPECT_THROW(manager->addChargingProfile(profiles({currentProfile(1, 1, TxDefault)}), 3), std::out_of_range);
    // Three empty lists, for the station and two boards: none of the failed calls left anything
    // behind.
    EXPECT_EQ(manager->profiles(), charging::ProfileSlots(3));
    EXPECT_FALSE(dir.exists("profiles.json"));
}

// --- removing ----------------------------------------------------------------------

struct RemoveCase {
    const char* name;
    unsigned board;
    // A list of queries in GVariant text form. The types matter: numbers are written as uint32,
    // and an int32 in their place is a decoding error, as a later test shows.
    std::string queries;
    std::vector<std::uint32_t> leftOnBoard1;
    std::vector<std::uint32_t> leftOnBoard2;
    // Whether the call wrote profiles.json. A query that matches nothing is expected to leave the
    // file unwritten.
    bool saved;
};

// Both boards get the same three profiles, so a removal that reached the wrong board would show in
// the other board's list. The file is deleted after the adds, so its presence afterwards tells
// whether the removal itself saved.
TEST_F(ManagerTest, RemovesByIdOrCriteriaOnTheGivenBoardOnly)
{
    // Criteria in one query must all match. Purpose 2 (TxDefault) covers ids 1 and 2, stack level
    // 0 covers ids 2 and 3, and both together only id 2. An id decides alone: the query for id 2
    // removes that one and not id 3, which is at level 0 too.
    const RemoveCase cases[] = {
        {"by purpose", 1, "[{'chargingProfilePurpose': <uint32 2>}]", {3}, {1, 2, 3}, true},
        {"by stack level, whatever the purpose", 1, "[{'stackLevel': <uint32 0>}]", {1}, {1, 2, 3}, true},
        {"by purpose and stack level", 1, "[{'chargingProfilePurpose': <uint32 2>, 'stackLevel': <uint32 0>}]",
         {1, 3}, {1, 2, 3}, true},
        {"by id, other keys ignored", 2, "[{'chargingProfileId': <uint32 2>, 'stackLevel': <uint32 0>}]",
         {1, 2, 3}, {1, 3}, true},
        {"an empty query removes nothing", 1, "[{}]", {1, 2, 3}, {1, 2, 3}, false},
        {"an unknown id removes nothing", 1, "[{'chargingProfileId': <uint32 9>}]", {1, 2, 3}, {1, 2, 3}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeManager();
        // Ids 2 and 3 can share stack level 0 because their purposes differ; with the same purpose
        // the later one would replace the earlier.
        for (unsigned board : {1u, 2u})  // ids 1 and 2 TxDefault at levels 2 and 0, id 3 external at 0
            manager->addChargingProfile(profiles({currentProfile(1, 2, TxDefault), currentProfile(2, 0, TxDefault),
                                                  currentProfile(3, 0, ExternalConstraints)}),
                                        board);
        // The adds have just written this file. If it stayed, the check for saving would hold even
        // when the removal wrote nothing.
        std::filesystem::remove(profilesPath());

        manager->removeChargingProfiles(queries(c.queries), c.board);

        // The lists are ordered by stack level and ids 2 and 3 are level with each other. Sorting
        // by id keeps this test independent of how such a tie is ordered.
        auto sorted = [](std::vector<std::uint32_t> v) {
            std::sort(v.begin(), v.end());
            return v;
        };
        EXPECT_EQ(sorted(ids(1)), c.leftOnBoard1);
        EXPECT_EQ(sorted(ids(2)), c.leftOnBoard2);
        EXPECT_EQ(dir.exists("profiles.json"), c.saved);
    }
}

// A purpose in a query has to fit the index it is sent to: TxProfile (3) belongs to a board,
// ChargingStationMaxProfile (1) to the station. The mismatch is an error with its own text,
// whether or not such a profile is stored. Only TxDefault profiles are stored here.
TEST_F(ManagerTest, RefusesQueriesThatNameTheWrongIndexOrType)
{
    makeManager();
    manager->addChargingProfile(profiles({currentProfile(1, 1, TxDefault), currentProfile(2, 2, TxDefault)}), 0);

    try {
        manager->removeChargingProfiles(queries("[{'chargingProfilePurpose': <uint32 3>}]"), 0);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "TxProfile profiles need to be powerboard specific.");
    }
    try {
        manager->removeChargingProfiles(queries("[{'chargingProfilePurpose': <uint32 1>}]"), 1);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "ChargingStationMaxProfile profiles need to be powerboard unspecific.");
    }
    // The key is known but its value is int32 instead of uint32. The adaptor reports that as
    // bad_cast, unlike the manager's refusals, which are invalid_argument.
    EXPECT_THROW(dbus::removeChargingProfiles(*manager, queryArray("[{'stackLevel': <int32 1>}]"), 0),
                 std::bad_cast);

    // A query that fails after one that removed: the removal stays and is saved.
    const struct {
        // Appended after a valid query for id 1 in the same call, so it is reached only once that
        // profile has been removed.
        std::string query;
        bool refused;  // by the manager; else the adaptor cannot decode it
    } failing[] = {{"{'chargingProfilePurpose': <uint32 3>}", true}, {"{'stackLevel': <int32 1>}", false}};
    for (const auto& f : failing) {
        SCOPED_TRACE(f.query);
        makeManager();
        manager->addChargingProfile(profiles({currentProfile(1, 1, TxDefault), currentProfile(2, 2, TxDefault)}),
                                    0);
        // With the file from the add gone, the restart below finds id 2 only if the failing call
        // itself saved the remaining list.
        std::filesystem::remove(profilesPath());
        const auto remove = [&] {
            dbus::removeChargingProfiles(*manager, queryArray("[{'chargingProfileId': <uint32 1>}, " + f.query + "]"),
                                         0);
        };
        if (f.refused)
            EXPECT_THROW(remove(), std::invalid_argument);
        else
            EXPECT_THROW(remove(), std::bad_cast);
        EXPECT_EQ(ids(0), (std::vector<std::uint32_t>{2}));
        // Loads the saved list into a new manager. Id 1 must not come back, and id 2 must still be
        // there.
        makeManager()->init();
        EXPECT_EQ(ids(0), (std::vector<std::uint32_t>{2}));
    }
}

// --- transactions and the file --------------------------------------------------------

TEST_F(ManagerTest, TransactionEndOnOneBoardDropsOnlyItsTxProfiles)
{
    // Both boards hold a TxProfile and a TxDefault and both have a transaction. Ending the one on
    // board 1 must drop only the TxProfile there and forget only that start time.
    makeManager();
    manager->transactionStarted(1);
    manager->transactionStarted(2);
    for (unsigned board : {1u, 2u})
        manager->addChargingProfile(profiles({currentProfile(1, 1, TxProfile), currentProfile(2, 1, TxDefault)}),
                                    board);
    // Moves the clock away from the start time. If ending board 1's transaction stamped board 2
    // anew, its start would read T0 + 600 below instead of T0.
    clock->advance(600);
    // Deleted so that the file's presence at the end proves that ending the transaction saved the
    // lists.
    std::filesystem::remove(profilesPath());

    manager->transactionEnded(1);

    EXPECT_EQ(ids(1), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(ids(2), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_FALSE(manager->transactionStart(1));
    EXPECT_EQ(manager->transactionStart(2), T0);
    EXPECT_TRUE(dir.exists("profiles.json"));
    // A TxProfile now needs a transaction on board 1 again.
    EXPECT_THROW(manager->addChargingProfile(profiles({currentProfile(3, 3, TxProfile)}), 1), std::invalid_argument);
}

TEST_F(ManagerTest, WritesTheGoldenFileForTwoBoardsWithoutProfiles)
{
    // One inner list per board, each with a single session object. Its two values are the session
    // state and the transaction state; 0 for the transaction means that none is running.
    peers.morvendClients = {{std::make_shared<FakeSessionState>(0, 0)}, {std::make_shared<FakeSessionState>(0, 0)}};
    makeManager(2)->init();
    // Three empty lists, for the station and the two boards, compared byte for byte including tabs
    // and the final newline. The file is written at start-up even though there was no profile to
    // drop.
    EXPECT_EQ(dir.read("profiles.json"), "[\n\t[\n\t],\n\t[\n\t],\n\t[\n\t]\n]\n");
}

// A change that cannot be stored is not made: the caller hears why, and the
// lists stay as the file has them, also for the evaluation.
TEST_F(ManagerTest, RefusesAndUndoesAChangeThatCannotBeStored)
{
    const std::vector<std::uint32_t> before{1, 2};
    const struct {
        const char* name;
        // The lambdas look up the manager when they are called, so each acts on the one made for
        // its own case in the loop below.
        std::function<void()> change;
    } cases[] = {
        {"an add", [&] { manager->addChargingProfile(profiles({currentProfile(3, 3, TxDefault, 8000)}), 1); }},
        {"an add whose second profile is refused",
         [&] {
             manager->addChargingProfile(
                 profiles({currentProfile(3, 3, TxDefault, 8000), currentProfile(4, 1, MaxProfile)}), 1);
         }},
        {"a replacement", [&] { manager->addChargingProfile(profiles({currentProfile(1, 2, TxDefault, 8000)}), 1); }},
        {"a removal", [&] { manager->removeChargingProfiles(queries("[{'chargingProfileId': <uint32 2>}]"), 1); }},
        {"a removal followed by a refused query",
         [&] {
             manager->removeChargingProfiles(
                 queries("[{'chargingProfileId': <uint32 2>}, {'chargingProfilePurpose': <uint32 1>}]"), 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left a directory under this name, and remove_all takes away a file or
        // a directory alike.
        std::filesystem::remove_all(profilesPath());
        makeManager(1);
        manager->addChargingProfile(profiles({currentProfile(1, 2, TxDefault, 10000), currentProfile(2, 1, TxDefault, 12000)}), 1);
        manager->evaluate();
        // Board 1 gets 10000 mA on 3 phases from id 1 at stack level 2, which goes before id 2
        // with 12000 mA at level 1. Taking the calls here leaves only new ones for the check after
        // the failed change.
        ASSERT_EQ(tessard->takeCalls(), (Lines{"PB1 10000 mA 3"}));
        // The file cannot be replaced any more.
        std::filesystem::remove(profilesPath());
        // A directory under the name of the file makes storing fail with EISDIR. Unlike missing
        // write permission, this also stops a test run as root.
        std::filesystem::create_directory(profilesPath());
        testtools::JournalCapture journal;

        try {
            c.change();
            ADD_FAILURE() << "answered as done";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), "Cannot store the profiles in " + profilesPath() + ": " + std::strerror(EISDIR) +
                                    "; nothing was changed");
        }
        EXPECT_EQ(ids(1), before);
        manager->evaluate();
        // If the 8000 mA of the failed add or replacement were still in the lists, this pass would
        // send a new limit for board 1.
        EXPECT_EQ(tessard->takeCalls(), Lines{}) << "tessard keeps what the stored profiles give";
        const auto errors = journal.messages(LOG_ERR);
        // Exactly one error line for a change, so undoing it must not log a second failure.
        ASSERT_EQ(errors.size(), 1u);
        // rfind with position 0 can match only at the beginning, so this tests for a prefix. The
        // rest of the line, the cause, is left open.
        EXPECT_EQ(errors[0].rfind("Write Profile Json failed! " + profilesPath() + ": ", 0), 0u) << errors[0];
    }

    // A transaction's end is no change a caller waits for: its profiles go
    // all the same, the failed write is logged, and the passes write it once
    // the file can be written again (a restart would otherwise take the
    // ended transaction's profile up for the next one).
    std::filesystem::remove_all(profilesPath());
    makeManager(1);
    manager->transactionStarted(1);
    manager->addChargingProfile(profiles({currentProfile(1, 1, TxProfile)}), 1);
    std::filesystem::remove(profilesPath());
    std::filesystem::create_directory(profilesPath());
    testtools::JournalCapture journal;
    manager->transactionEnded(1);
    // Contrast to the cases above: the failed write does not bring the TxProfile back, because its
    // transaction is over in any case.
    EXPECT_TRUE(ids(1).empty());
    EXPECT_EQ(journal.countContaining("Write Profile Json failed! " + profilesPath() + ": "), 1u);
    std::filesystem::remove(profilesPath());
    // Each poll runs an evaluation pass, and the retried write comes from such a pass. Nothing
    // stands at the path when polling begins, so a regular file there can only be the manager's;
    // after five seconds the test gives up.
    ASSERT_TRUE(testtools::eventually(
        [&] {
            manager->evaluate();
            return std::filesystem::is_regular_file(profilesPath());
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(dir.read("profiles.json"), "[\n\t[\n\t],\n\t[\n\t]\n]\n");
}

TEST_F(ManagerTest, StartUpReplayGoesOnAfterABoardThatCannotBeRead)
{
    // Stored: a TxDefault on board 1, a TxProfile on boards 2, 3 and 4.
    using charging::ChargingProfilePurpose;
    const auto withPurpose = [](ChargingProfilePurpose purpose) {
        return profileWith([&](ChargingProfile& p) { p.chargingProfilePurpose = purpose; });
    };
    // The outer list is indexed by board, with the empty station list first. All four profiles
    // have the same id, which is allowed because they are in different lists.
    const std::string stored = charging::ProfilesFile::text({{},
                                                             {withPurpose(ChargingProfilePurpose::TxDefaultProfile)},
                                                             {withPurpose(ChargingProfilePurpose::TxProfile)},
                                                             {withPurpose(ChargingProfilePurpose::TxProfile)},
                                                             {withPurpose(ChargingProfilePurpose::TxProfile)}});
    dir.write("profiles.json", stored);
    // Board 1's session and board 4's transaction cannot be read: unknown,
    // not "ended".
    peers.morvendClients = {{std::make_shared<FakeSessionState>(std::nullopt, std::nullopt)},
                            {std::make_shared<FakeSessionState>(1, 1)},
                            {std::make_shared<FakeSessionState>(0, 0)},
                            {std::make_shared<FakeSessionState>(0, std::nullopt)}};
    testtools::JournalCapture journal;
    makeManager(4);

    manager->init();

    // One warning each for boards 1 and 4. A failed read must not stop the replay, or boards 2 and
    // 3 would not have been handled after board 1.
    EXPECT_EQ(journal.countContaining(
                  "WARNING: could not retrieve chargingsession status or transaction status during startup"),
              2u);
    EXPECT_TRUE(journal.contains(LOG_INFO, "ChargingSession Started (PB: 2) detected"));
    EXPECT_TRUE(journal.contains(LOG_INFO, "ChargingSession Ended (PB: 3) detected"));
    EXPECT_FALSE(journal.contains(LOG_INFO, "ChargingSession Ended (PB: 4) detected"));
    // The stored profile does not supply the start of a transaction found running at start-up; it
    // is the fake clock's time, T0.
    EXPECT_EQ(manager->transactionStart(2), T0);
    EXPECT_FALSE(manager->transactionStart(3));
    EXPECT_EQ(ids(1), (std::vector<std::uint32_t>{1}));  // board 1 not replayed: kept
    EXPECT_EQ(ids(2), (std::vector<std::uint32_t>{1}));  // transaction running: kept
    EXPECT_TRUE(ids(3).empty());                         // no transaction: dropped and saved
    EXPECT_EQ(ids(4), (std::vector<std::uint32_t>{1}));  // transaction unknown: kept
    const std::string saved = dir.read("profiles.json");
    // The file was rewritten because board 3's profile went; everything else was kept.
    EXPECT_NE(saved, stored);
    const std::string txProfile = "\"chargingProfilePurpose\": \"3\"";
    std::size_t txProfiles = 0;
    // Counts the matches by searching on from one character behind the last hit. Three TxProfiles
    // were stored and board 3's is gone, which leaves two.
    for (auto at = saved.find(txProfile); at != std::string::npos; at = saved.find(txProfile, at + 1))
        ++txProfiles;
    EXPECT_EQ(txProfiles, 2u);  // boards 2 and 4
}

TEST_F(ManagerTest, LoadsFewerListsThanBoardsAndIgnoresListsBeyondThem)
{
    // A file with the station's list only, read by a manager for two boards: the lists for boards
    // 1 and 2 are missing and must come up empty.
    dir.write("profiles.json", "[\n\t[\n" + profileWith().toJson("\t\t") + "\n\t]\n]\n");
    makeManager(2);
    manager->init();
    EXPECT_EQ(ids(0), (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(ids(1).empty());

    // Written for three boards, read with one.
    dir.write("profiles.json", "[[], [], [], [" + profileWith().toJson() + "]]");
    manager = makeManager(1);
    manager->init();
    // The only stored profile was in the fourth list, for board 3. With one board there are just
    // the indexes 0 and 1, and the profile must not slip into either of them.
    EXPECT_EQ(manager->profiles(), charging::ProfileSlots(2));
}

TEST_F(ManagerTest, StartsWithoutProfilesAndLogsAnErrorOnlyForAFileThatCannotBeRead)
{
    const struct {
        const char* name;
        std::function<void()> prepare;
        // The priority the message is expected at. It also decides whether errors may appear:
        // cases with LOG_ERR must log one, the others none.
        int priority;
        std::string message;  // the beginning of a line at that priority
    } cases[] = {
        {"the first start: no file yet", [] {}, LOG_INFO,
         "No profiles file " + profilesPath() + " yet: starting without profiles"},
        {"a file cut short", [this] { dir.write("profiles.json", "[[{\"chargingProfileId\": \"1\""); }, LOG_ERR,
         "Read Profile Json failed! "},
        {"a directory in its place", [this] { std::filesystem::create_directory(profilesPath()); }, LOG_ERR,
         "Read Profile Json failed! "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(profilesPath());
        // Runs before the journal capture and the manager are made, so the file is in its final
        // state when init() reads it.
        c.prepare();
        testtools::JournalCapture journal;
        makeManager(1)->init();
        // Works in both directions: a missing file must not be logged as an error, and an
        // unreadable one must be.
        EXPECT_EQ(journal.messages(LOG_ERR).empty(), c.priority != LOG_ERR);
        const auto lines = journal.messages(c.priority);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.rfind(c.message, 0) == 0; }))
            << ::testing::PrintToString(lines);
        // The file cut short contains the beginning of a profile, which must not turn up half
        // read. All three cases start with two empty lists.
        EXPECT_EQ(manager->profiles(), charging::ProfileSlots(2));
    }
}

TEST_F(ManagerTest, KeepsACopyOfAnUnreadableFileBeforeStartUpRewritesIt)
{
    // Slot 1 holds a good profile, then one that cannot be decoded, then
    // another good one: reading stops at the bad one.
    const std::string good = profileWith().toJson("\t\t");
    // The value of stackLevel is a word where a number is needed, so the JSON itself is well
    // formed and only decoding that one profile fails.
    const std::string stored = "[\n\t[\n\t],\n\t[\n" + good + ",\n\t\t{\"stackLevel\": \"word\"},\n" + good +
                               "\n\t]\n]\n";
    dir.write("profiles.json", stored);
    peers.morvendClients = {{std::make_shared<FakeSessionState>(0, 0)}};
    testtools::JournalCapture journal;

    makeManager(1)->init();  // no transaction: the replay rewrites the file

    // The profile read before the bad one is kept, so an unreadable entry does not cost what came
    // ahead of it.
    EXPECT_EQ(ids(1), (std::vector<std::uint32_t>{1}));
    EXPECT_NE(dir.read("profiles.json"), stored);
    ASSERT_TRUE(dir.exists("profiles.json.unreadable"));
    // The copy must equal the original bytes, including the part that was not read. A copy made
    // after the rewrite would hold only the shortened lists.
    EXPECT_EQ(dir.read("profiles.json.unreadable"), stored);
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Kept the unreadable profiles file as " +
                                                  dir.path("profiles.json.unreadable")));

    // An empty file is kept as well, and the log says so.
    dir.write("profiles.json", "");
    // The copy from the first part has to go, or its presence would satisfy the check below
    // without a new copy being made.
    std::filesystem::remove(dir.path("profiles.json.unreadable"));
    journal.clear();
    makeManager(1)->init();
    ASSERT_TRUE(dir.exists("profiles.json.unreadable"));
    EXPECT_EQ(dir.read("profiles.json.unreadable"), "");
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Kept the unreadable profiles file as " +
                                                  dir.path("profiles.json.unreadable")));
    // Copying zero bytes must count as success; the log may not report a failure next to the copy
    // that is there.
    EXPECT_EQ(journal.countContaining("Could not keep a copy"), 0u);

    // A missing file is the first start, nothing to keep.
    std::filesystem::remove(profilesPath());
    std::filesystem::remove(dir.path("profiles.json.unreadable"));
    makeManager(1)->init();
    EXPECT_FALSE(dir.exists("profiles.json.unreadable"));
}

}  // namespace
