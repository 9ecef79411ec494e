#include "tessard/src/setup/VehicleSession.hpp"

#include <JournalCapture.hpp>
#include <TempDirectory.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

using PowerBoardManager::VehicleSession;
using Record = VehicleSession::Record;
using BoardNow = VehicleSession::BoardNow;

namespace {

constexpr const char* thisBoot = "boot-2";

Record rec(const char* boot, std::uint64_t epoch, std::optional<std::uint64_t> count, bool vehicle,
           const char* chargerOnFor = "")
{
    Record record;
    record.bootId = boot;
    record.epoch = epoch;
    record.plugCycles = count;
    record.vehicle = vehicle;
    record.chargerOnFor = chargerOnFor;
    return record;
}

// Epochs 1, 2, ... in the order asked for: the identities of a new series
// can be named in a table.
VehicleSession::FreshEpoch countingEpochs()
{
    auto next = std::make_shared<std::uint64_t>(0);
    return [next] { return ++*next; };
}

BoardNow board(std::optional<std::uint64_t> count, bool vehicle, bool chargerOn)
{
    BoardNow now;
    now.plugCycles = count;
    now.vehicle = vehicle;
    now.chargerOn = chargerOn;
    return now;
}

BoardNow startedAnew(BoardNow now)
{
    now.startedAnew = "its clock went back from 1700000000 s to 0 s";
    return now;
}

}  // namespace

// The charge at the connector goes on after a set-up only when the identity
// the record implies is the identity now (or there is nothing to end: no
// vehicle and the charger off); another boot, an unknown boot id or no
// record end it.
TEST(VehicleSession, JudgesTheChargeByTheIdentityOfTheRecordAndOfNow)
{
    const Record sameCar = rec(thisBoot, 0, 12, true);
    const Record seenEmpty = rec(thisBoot, 0, 12, false);
    struct Case {
        const char* name;
        std::optional<Record> stored;
        const char* bootId;
        BoardNow now;
        bool endsCharge;
    } const cases[] = {
        {"the same car charges on", sameCar, thisBoot, board(12, true, true), false},
        {"one plug-in since the connector was seen empty", seenEmpty, thisBoot, board(13, true, true), false},
        {"two plug-ins since the connector was seen empty", seenEmpty, thisBoot, board(14, true, true), true},
        {"the count went down since the connector was seen empty", seenEmpty, thisBoot, board(11, true, true), true},
        {"another car came while tessard was away", sameCar, thisBoot, board(13, true, true), true},
        {"another car waits at a charger that is off", sameCar, thisBoot, board(14, true, false), true},
        {"the board's count went down (a reset board)", sameCar, thisBoot, board(0, true, true), true},
        {"the car left, none came: the charger on for nobody", sameCar, thisBoot, board(12, false, true), true},
        {"the car left, none came, the charger off", sameCar, thisBoot, board(12, false, false), false},
        {"the connector seen empty, still empty", seenEmpty, thisBoot, board(12, false, true), false},
        {"a car came and left, the charger off", sameCar, thisBoot, board(13, false, false), false},
        {"a car came and left, the charger on", sameCar, thisBoot, board(13, false, true), true},
        {"the count before is not known", rec(thisBoot, 0, std::nullopt, true), thisBoot, board(12, true, true),
         true},
        {"a board without a count: nothing tells the car", rec(thisBoot, 0, std::nullopt, true), thisBoot,
         board(std::nullopt, true, true), false},
        {"the board reports no count now", sameCar, thisBoot, board(std::nullopt, true, true), true},
        {"a record of a later epoch", rec(thisBoot, 3, 12, true), thisBoot, board(12, true, true), false},
        {"another boot, a car charges", rec("boot-1", 0, 12, true), thisBoot, board(12, true, true), true},
        {"another boot, the charger on without a car", rec("boot-1", 0, 12, true), thisBoot,
         board(12, false, true), true},
        {"another boot, nothing there", rec("boot-1", 0, 12, true), thisBoot, board(12, false, false), false},
        {"this boot's id unknown", rec("", 0, 12, true), "", board(12, true, true), true},
        {"no record", std::nullopt, thisBoot, board(12, true, true), true},
        {"no record, nothing there", std::nullopt, thisBoot, board(0, false, false), false},
        {"the board started anew: the same count is no evidence of the same car", sameCar, thisBoot,
         startedAnew(board(12, true, true)), true},
        {"... nor of the connector awaited before", seenEmpty, thisBoot, startedAnew(board(13, true, false)), true},
        {"... nothing there to end", sameCar, thisBoot, startedAnew(board(12, false, false)), false},
        {"the charger on for the car before: its switch-off was lost", rec(thisBoot, 0, 12, true, "before"),
         thisBoot, board(12, true, true), true},
        {"... and for the plug-in the connector awaited", rec(thisBoot, 0, 12, false, "before"), thisBoot,
         board(12, false, true), true},
        {"the charger on for the car there goes on", rec(thisBoot, 0, 12, true, "ID12"), thisBoot,
         board(12, true, true), false},
        {"the charger off: the car there waits, nothing to end", rec(thisBoot, 0, 12, true, "before"), thisBoot,
         board(12, true, false), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Record> stored = c.stored;
        // "ID12": the identity of the charge there now.
        if (stored && stored->chargerOnFor == "ID12")
            stored->chargerOnFor = VehicleSession::identity(thisBoot, rec(thisBoot, 0, 12, true));
        const auto verdict = VehicleSession::judge(stored, c.bootId, c.now);
        EXPECT_EQ(verdict.endsCharge, c.endsCharge);
        EXPECT_EQ(verdict.reason.empty(), !c.endsCharge);
    }
}

// The identity follows the board's readings in the order in which they
// were made ("p<pilot>" an EVSE status, "c<count>" a charge information,
// "lost" the link): "<n>" is the identity of the plug-in n of the first
// epoch (a start without a record begins a series of its own), "e2:<n>" of
// the next, "-" that of a board without a count. It changes when the
// connector is read empty after a vehicle (the plug-in it awaits, the count
// + 1) and when the count moves under a vehicle or by more than one; one
// plug-in since an empty reading keeps it. A count that goes down is a
// reset of the board, which the next status reading decides. It never
// comes back to an earlier value, and the record on disk implies it.
TEST(VehicleSession, TheIdentityChangesWithAnotherPlugInOnly)
{
    struct Case {
        const char* name;
        std::optional<std::uint64_t> countAtSetUp;
        bool vehicleAtSetUp;
        std::vector<std::string> readings;
        std::vector<std::string> identities;  // after each reading
        bool notice;                          // "another vehicle took the place"
        bool wantsCount;                      // after the readings
    } const cases[] = {
        {"the car at the set-up charges on", 5, true, {"p2", "c5", "p2"}, {"5", "5", "5"}, false, false},
        {"the car leaves: the connector awaits the next", 5, true, {"p0", "c5", "p0"}, {"6", "6", "6"}, false, false},
        {"one plug-in since the empty reading keeps it", 5, true, {"p0", "p2", "c6"}, {"6", "6", "6"}, false, false},
        {"its count read before its status keeps it too", 5, true, {"p0", "c6", "p2", "c6"}, {"6", "6", "6", "6"},
         false, false},
        {"a car not counted yet asks for the count", 5, true, {"p0", "c5", "p1"}, {"6", "6", "6"}, false, true},
        {"two plug-ins since the empty reading", 5, true, {"p0", "p2", "c7"}, {"6", "6", "7"}, true, false},
        {"a swap between two readings: the count moves under the car", 5, true, {"p2", "c6"}, {"5", "6"}, true,
         false},
        {"a car counted in service is swapped", 5, false, {"p0", "p2", "c6", "p2", "c7"},
         {"6", "6", "6", "6", "7"}, true, false},
        {"a car came and left between two readings", 5, true, {"p0", "c6", "p0"}, {"6", "6", "7"}, false, false},
        {"the count goes down (a reset board): a new epoch at the empty reading", 5, true, {"c3", "p0", "c3", "p1",
         "c4", "p0"}, {"5", "e2:6", "e2:6", "e2:6", "e2:6", "e2:5"}, false, false},
        {"a board without a count: one identity", std::nullopt, true, {"p0", "p2", "p0"}, {"-", "-", "-"}, false,
         false},
        {"a pilot that is no reading changes nothing", 5, true, {"p-1", "c5"}, {"5", "5"}, false, false},
        {"readings after a lost link wait for the next set-up", 5, true, {"lost", "p0", "c6"}, {"5", "5", "5"},
         false, false},
    };
    const auto identityOf = [](const std::string& n) {
        Record record = rec(thisBoot, 1, std::nullopt, true);
        std::string count = n;
        if (n.rfind("e2:", 0) == 0) {
            record.epoch = 2;
            count = n.substr(3);
        }
        if (count != "-")
            record.plugCycles = std::stoull(count);
        return VehicleSession::identity(thisBoot, record);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testtools::JournalCapture journal;
        testtools::TempDirectory directory;
        VehicleSession session(directory.path("vehicleSession.json"), thisBoot, "", countingEpochs());
        EXPECT_EQ(session.current(), "") << "the board not read yet";
        session.atSetUp(board(c.countAtSetUp, c.vehicleAtSetUp, c.vehicleAtSetUp));
        ASSERT_EQ(session.current().size(), 32u);
        EXPECT_EQ(session.current().find_first_not_of("0123456789abcdef"), std::string::npos);
        std::vector<std::string> seen = {session.current()};
        std::vector<std::string> identities;
        for (const std::string& reading : c.readings) {
            const std::string before = session.current();
            bool changed = false;
            if (reading == "lost")
                session.onBoardOutOfSight();
            else if (reading[0] == 'p')
                changed = session.onPilotState(std::stoi(reading.substr(1)));
            else
                changed = session.onPlugCycles(std::stoull(reading.substr(1)));
            EXPECT_EQ(changed, session.current() != before) << reading;
            if (session.current() != seen.back()) {
                EXPECT_EQ(std::count(seen.begin(), seen.end(), session.current()), 0) << "an earlier identity again";
                seen.push_back(session.current());
            }
            identities.push_back(session.current());
        }
        std::vector<std::string> expected;
        for (const std::string& n : c.identities)
            expected.push_back(identityOf(n));
        EXPECT_EQ(identities, expected);
        EXPECT_EQ(session.wantsCount(), c.wantsCount);
        EXPECT_EQ(journal.countContaining("another vehicle took the place of the one before"), c.notice ? 1u : 0u);
        // What a restart finds: the record on disk implies the identity.
        VehicleSession restarted(directory.path("vehicleSession.json"), thisBoot);
        ASSERT_TRUE(restarted.record());
        EXPECT_EQ(VehicleSession::identity(thisBoot, *restarted.record()), session.current());
    }
}

// Without this boot's id a random nonce of the start stands for it: the
// identity is never one of another start, and nothing resumes.
TEST(VehicleSession, AnUnknownBootIdMakesIdentitiesOfThisStartOnly)
{
    testtools::TempDirectory directory;
    const std::string path = directory.path("vehicleSession.json");
    VehicleSession first(path, "");
    EXPECT_FALSE(first.atSetUp(board(12, false, false)).endsCharge);
    first.onPilotState(2);
    VehicleSession second(path, "");
    EXPECT_TRUE(second.atSetUp(board(12, true, true)).endsCharge);
    EXPECT_EQ(second.current().size(), 32u);
    EXPECT_NE(second.current(), first.current());
    EXPECT_NE(second.current(), VehicleSession::identity("", *second.record()));

    // After a lost link, a set-up follows the record of this start: the same
    // car goes on, and an identity of an earlier plug-in never comes back.
    const std::string charging = second.current();
    second.onBoardOutOfSight();
    EXPECT_FALSE(second.atSetUp(board(12, true, true)).endsCharge);
    EXPECT_EQ(second.current(), charging);
    second.onPilotState(0);
    const std::string awaiting = second.current();
    EXPECT_NE(awaiting, charging);
    second.onBoardOutOfSight();
    EXPECT_FALSE(second.atSetUp(board(12, false, false)).endsCharge);
    EXPECT_EQ(second.current(), awaiting);
}

// The record is in its file after every change and read again at the next
// start; a file that holds no record counts as none.
TEST(VehicleSession, KeepsItsRecordInItsFile)
{
    testtools::JournalCapture journal;
    testtools::TempDirectory directory;
    const std::string path = directory.path("vehicleSession.json");
    {
        VehicleSession session(path, thisBoot, "", countingEpochs());
        EXPECT_FALSE(session.record());
        EXPECT_TRUE(session.atSetUp(board(12, true, true)).endsCharge);  // nothing vouches for it
        EXPECT_EQ(directory.read("vehicleSession.json"),
                  "{\"BootId\":\"boot-2\",\"Epoch\":1,\"PlugCycles\":12,\"Vehicle\":true}\n");
        session.onPilotState(0);  // the car leaves
        EXPECT_EQ(directory.read("vehicleSession.json"),
                  "{\"BootId\":\"boot-2\",\"Epoch\":1,\"PlugCycles\":12,\"Vehicle\":false}\n");
        session.onPlugCycles(13);
        EXPECT_EQ(directory.read("vehicleSession.json"),
                  "{\"BootId\":\"boot-2\",\"Epoch\":1,\"PlugCycles\":13,\"Vehicle\":true}\n");
        session.onPlugCycles(std::nullopt);
        EXPECT_EQ(directory.read("vehicleSession.json"), "{\"BootId\":\"boot-2\",\"Epoch\":2,\"Vehicle\":true}\n");
        session.onPlugCycles(13);
        // Out of sight (a lost link): a count read then is judged by the next set-up.
        session.onBoardOutOfSight();
        session.onPlugCycles(20);
        EXPECT_EQ(session.record()->plugCycles, 13u);
        EXPECT_EQ(session.record()->epoch, 3u);
    }
    VehicleSession again(path, thisBoot);
    ASSERT_TRUE(again.record());
    EXPECT_EQ(again.record()->plugCycles, 13u);
    EXPECT_FALSE(again.atSetUp(board(13, true, true)).endsCharge);
    EXPECT_TRUE(journal.contains(LOG_NOTICE, "Charge at the connector not taken up: no readable record of the charge "
                                             "before this start. The charger is to be switched off; the vehicle waits for "
                                             "an authorisation of its own"));

    for (const char* damaged : {"", "{", "[]", "{\"BootId\": 7}", "{\"BootId\": \"b\", \"PlugCycles\": -1}",
                                "{\"BootId\": \"b\", \"Epoch\": \"1\"}", "{\"BootId\": \"b\", \"Vehicle\": 0}"}) {
        SCOPED_TRACE(damaged);
        directory.write("vehicleSession.json", damaged);
        EXPECT_FALSE(VehicleSession(path, thisBoot).record());
    }
    EXPECT_EQ(journal.countContaining("holds no record: it counts as none"), 7u);

    // A record of an earlier version does not say whether a vehicle was
    // there: it may have been, so only the same count is the same vehicle.
    directory.write("vehicleSession.json", "{\"BootId\":\"boot-2\",\"PlugCycles\":13,\"VehicleWaits\":false}\n");
    VehicleSession older(path, thisBoot);
    ASSERT_TRUE(older.record());
    EXPECT_TRUE(older.record()->vehicle);
    EXPECT_EQ(older.record()->epoch, 0u);
    EXPECT_TRUE(older.atSetUp(board(14, true, true)).endsCharge);
}

// A record that cannot be written is written again at the next status poll
// once the disk takes it, however long it failed, so that a restart soon
// after finds it current; the failure is logged once per streak.
TEST(VehicleSession, ARecordThatCannotBeWrittenIsWrittenAgainAtTheNextPoll)
{
    testtools::JournalCapture journal;
    testtools::TempDirectory directory;
    const std::string path = directory.path("records/vehicleSession.json");  // no such directory yet
    VehicleSession session(path, thisBoot, "", countingEpochs());
    session.atSetUp(board(3, false, false));
    EXPECT_FALSE(std::filesystem::exists(path));
    for (int poll = 0; poll < 5; ++poll)
        session.retryStore();
    EXPECT_FALSE(std::filesystem::exists(path));
    std::filesystem::create_directories(directory.path("records"));
    session.retryStore();
    EXPECT_EQ(directory.read("records/vehicleSession.json"),
              "{\"BootId\":\"boot-2\",\"Epoch\":1,\"PlugCycles\":3,\"Vehicle\":false}\n");
    EXPECT_TRUE(journal.contains(LOG_INFO, "Record of the charge stored in " + path + " again"));
    session.retryStore();
    EXPECT_EQ(journal.countContaining("Record of the charge stored in " + path + " again"), 1u);

    // A second streak of failures: one more warning.
    std::filesystem::remove_all(directory.path("records"));
    session.onPlugCycles(4);
    session.retryStore();
    std::filesystem::create_directories(directory.path("records"));
    session.retryStore();
    EXPECT_EQ(directory.read("records/vehicleSession.json"),
              "{\"BootId\":\"boot-2\",\"Epoch\":1,\"PlugCycles\":4,\"Vehicle\":true}\n");
    const auto warnings = journal.messages(LOG_WARNING);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& m) {
                                return m.find("Cannot store the record of the charge in " + path) == 0;
                            }),
              2)
        << "one warning each time the disk starts to fail, the retries at debug";
}

// One plug-in after the connector was read empty is the car there now, also
// when tessard ends before the count has been read again; a second one is not.
TEST(VehicleSession, TakesOnePlugInSinceAnEmptyConnectorForTheCarThere)
{
    testtools::TempDirectory directory;
    const std::string path = directory.path("vehicleSession.json");
    std::string awaited;
    {
        VehicleSession session(path, thisBoot);
        session.atSetUp(board(5, false, false));
        session.onPilotState(0);
        awaited = session.current();
    }
    VehicleSession oneLater(path, thisBoot);
    EXPECT_FALSE(oneLater.atSetUp(board(6, true, true)).endsCharge);
    EXPECT_EQ(oneLater.current(), awaited) << "a tap at the empty connector belongs to this car";
    VehicleSession twoLater(path, thisBoot);
    EXPECT_TRUE(twoLater.atSetUp(board(7, true, true)).endsCharge);
    EXPECT_NE(twoLater.current(), awaited);
}

// Only a regular file is read: a FIFO (or a device) at the record's place
// neither holds the start nor counts as a record.
TEST(VehicleSession, ReadsNothingButARegularFile)
{
    testtools::JournalCapture journal;
    testtools::TempDirectory directory;
    const std::string path = directory.path("vehicleSession.json");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    VehicleSession session(path, thisBoot);  // returns: nobody writes the FIFO
    EXPECT_FALSE(session.record());
    EXPECT_TRUE(journal.contains(LOG_WARNING, "Record of the charge before " + path +
                                                  " cannot be read (not a regular file): it counts as none"));
    EXPECT_TRUE(session.atSetUp(board(12, true, true)).endsCharge);
}

// An older file's tag digest and wait are read and ignored, whatever they
// hold: a digest that may be stale (or is no digest at all) is no evidence
// of anything. The record is written back without them.
TEST(VehicleSession, ReadsAnOlderFileAndIgnoresItsTagAndItsWait)
{
    testtools::TempDirectory directory;
    const std::string path = directory.path("vehicleSession.json");
    for (const char* older : {"{\"BootId\":\"boot-2\",\"PlugCycles\":12,\"SessionTagSha256\":\"zz\","
                              "\"Vehicle\":true,\"VehicleWaits\":true}\n",
                              "{\"BootId\":\"boot-2\",\"PlugCycles\":12,\"SessionTagSha256\":7,"
                              "\"Vehicle\":true,\"VehicleWaits\":\"yes\"}\n"}) {
        SCOPED_TRACE(older);
        directory.write("vehicleSession.json", older);
        VehicleSession session(path, thisBoot);
        ASSERT_TRUE(session.record());
        EXPECT_FALSE(session.atSetUp(board(12, true, true)).endsCharge) << "the same car";
        EXPECT_EQ(directory.read("vehicleSession.json"),
                  "{\"BootId\":\"boot-2\",\"Epoch\":0,\"PlugCycles\":12,\"Vehicle\":true}\n");
        VehicleSession swapped(path, thisBoot);
        EXPECT_TRUE(swapped.atSetUp(board(13, true, true)).endsCharge) << "another car";
    }
}

// A new count series (the count went down, or the board started anew) takes
// a fresh epoch: so a start that could not store the series it began never
// has its identities published again by a later start, which reads the
// record before it and begins a series of its own.
TEST(VehicleSession, ANewSeriesTakesAnEpochNoOtherStartCanHaveUsed)
{
    testtools::JournalCapture journal;
    testtools::TempDirectory directory;
    const std::string path = directory.path("records/vehicleSession.json");
    std::filesystem::create_directories(directory.path("records"));
    {
        VehicleSession first(path, thisBoot);
        first.atSetUp(board(5, true, true));
    }
    const auto stored = VehicleSession(path, thisBoot).record();
    ASSERT_TRUE(stored);
    // Two later starts on a disk that takes nothing more, each beginning a
    // series from the same record: by the count that went down, and by the
    // board's clock with the count back where it was.
    std::filesystem::rename(directory.path("records"), directory.path("records.aside"));
    std::vector<std::string> published;
    for (const BoardNow& now : {board(2, true, true), startedAnew(board(5, true, true))}) {
        for (int start = 0; start < 2; ++start) {
            std::filesystem::rename(directory.path("records.aside"), directory.path("records"));
            VehicleSession later(path, thisBoot);
            std::filesystem::rename(directory.path("records"), directory.path("records.aside"));
            EXPECT_TRUE(later.atSetUp(now).endsCharge);
            EXPECT_NE(later.record()->epoch, stored->epoch);
            published.push_back(later.current());
        }
    }
    published.push_back(VehicleSession::identity(thisBoot, *stored));
    std::sort(published.begin(), published.end());
    EXPECT_EQ(std::adjacent_find(published.begin(), published.end()), published.end())
        << "an identity published by two starts";
    EXPECT_EQ(journal.countContaining("Charge at the connector not taken up: the PowerBoard has started anew (its "
                                      "clock went back from 1700000000 s to 0 s)"),
              2u);
}

// The record keeps the board's clock as tessard set it, the identity the
// charger was switched on for and the current limit wanted, when they
// change, and a record that begins at a set-up the limit noted before it; a
// record of an earlier version lacks them. A start reads the record where an earlier version
// kept it when there is none in its own place, and removes that one once its
// own is written.
TEST(VehicleSession, KeepsTheClockAndTheSwitchInItsRecordAndTakesUpAnEarlierPlace)
{
    testtools::TempDirectory directory;
    const std::string path = directory.path("run/vehicleSession.json");
    const std::string earlier = directory.path("vehicleSession.json");
    std::filesystem::create_directories(directory.path("run"));
    directory.write("vehicleSession.json", "{\"BootId\":\"boot-2\",\"Epoch\":4,\"PlugCycles\":13,\"Vehicle\":true}\n");
    {
        VehicleSession session(path, thisBoot, earlier);
        ASSERT_TRUE(session.record());
        EXPECT_EQ(session.record()->epoch, 4u);
        EXPECT_EQ(session.boardClockOfThisBoot(), std::nullopt);
        EXPECT_FALSE(session.atSetUp(board(13, true, true)).endsCharge);
        EXPECT_FALSE(std::filesystem::exists(earlier));
        EXPECT_EQ(session.currentLimitOfThisBoot(), std::nullopt);
        session.noteBoardClock(1700000000);
        session.noteChargerOnFor(session.current());
        session.noteCurrentLimit(10000);
        EXPECT_EQ(directory.read("run/vehicleSession.json"),
                  "{\"BoardClock\":1700000000,\"BootId\":\"boot-2\",\"ChargerOnFor\":\"" + session.current() +
                      "\",\"CurrentLimit\":10000,\"Epoch\":4,\"PlugCycles\":13,\"Vehicle\":true}\n");
    }
    VehicleSession again(path, thisBoot, earlier);
    EXPECT_EQ(again.boardClockOfThisBoot(), 1700000000u);
    EXPECT_EQ(again.currentLimitOfThisBoot(), 10000);
    EXPECT_FALSE(again.atSetUp(board(13, true, true)).endsCharge) << "the charger on for the car there";
    EXPECT_EQ(again.record()->currentLimit, 10000) << "kept by the set-up";
    VehicleSession another(path, "boot-3");
    EXPECT_EQ(another.boardClockOfThisBoot(), std::nullopt) << "another boot's clock";
    EXPECT_EQ(another.currentLimitOfThisBoot(), std::nullopt) << "another boot's limit";
    another.noteCurrentLimit(6000);
    (void)another.atSetUp(board(13, true, false));
    EXPECT_EQ(another.record()->currentLimit, 6000) << "noted before the record of this boot began";
    // A limit no board takes (below 0, above 80 A) is damage as well.
    for (const char* damaged : {"{\"BootId\": \"b\", \"BoardClock\": -1}", "{\"BootId\": \"b\", \"ChargerOnFor\": 1}",
                                "{\"BootId\": \"b\", \"CurrentLimit\": \"10 A\"}", "{\"BootId\": \"b\", \"CurrentLimit\": -6000}",
                                "{\"BootId\": \"b\", \"CurrentLimit\": 80001}"}) {
        SCOPED_TRACE(damaged);
        directory.write("run/vehicleSession.json", damaged);
        EXPECT_FALSE(VehicleSession(path, thisBoot).record());
    }
    for (const int limit : {0, 80000}) {
        directory.write("run/vehicleSession.json", "{\"BootId\": \"b\", \"CurrentLimit\": " + std::to_string(limit) + "}");
        const VehicleSession taken(path, "b");
        ASSERT_TRUE(taken.record()) << limit;
        EXPECT_EQ(taken.currentLimitOfThisBoot(), limit);
    }
}

// The identity is confirmed once a vehicle read at the connector has been
// counted as that plug-in: not at an empty connector (the awaited plug-in),
// nor for a vehicle whose count has not been read yet.
TEST(VehicleSession, ConfirmsAPlugInOnceItsVehicleIsCounted)
{
    testtools::TempDirectory directory;
    VehicleSession session(directory.path("vehicleSession.json"), thisBoot);
    EXPECT_FALSE(session.now().confirmed) << "not read yet";
    session.atSetUp(board(5, true, true));
    EXPECT_TRUE(session.now().confirmed);
    session.onPilotState(0);
    EXPECT_FALSE(session.now().confirmed) << "awaiting the next plug-in";
    const std::string awaited = session.current();
    session.onPilotState(1);
    EXPECT_FALSE(session.now().confirmed) << "not counted yet";
    session.onPlugCycles(6);
    EXPECT_TRUE(session.now().confirmed);
    EXPECT_EQ(session.now().identity, awaited);
    session.onBoardOutOfSight();
    EXPECT_FALSE(session.now().confirmed) << "not followed while the link is lost";

    VehicleSession noCount(directory.path("other.json"), thisBoot);
    noCount.atSetUp(board(std::nullopt, false, false));
    noCount.onPilotState(2);
    EXPECT_TRUE(noCount.now().confirmed) << "a board without a count has nothing more to tell";
}

// Every start without a readable record of this boot begins a count series
// of its own: an earlier start of the boot may have published identities
// that no record holds now (its record removed, emptied, or never written),
// and the board's count may be back at the number of one of them. So the
// car there is not taken up, and its identity is none published before.
TEST(VehicleSession, AStartWithoutARecordOfThisBootBeginsASeriesOfItsOwn)
{
    testtools::TempDirectory directory;
    const std::string path = directory.path("vehicleSession.json");
    std::vector<std::string> published;
    for (const char* lost : {"removed", "emptied", "removed"}) {
        SCOPED_TRACE(lost);
        VehicleSession start(path, thisBoot);
        EXPECT_TRUE(start.atSetUp(board(7, true, true)).endsCharge);
        EXPECT_EQ(std::count(published.begin(), published.end(), start.current()), 0) << "an identity came back";
        published.push_back(start.current());
        if (std::string(lost) == "removed")
            std::filesystem::remove(path);
        else
            directory.write("vehicleSession.json", "");
    }
    // With its record, the next start takes the car up.
    VehicleSession kept(path, thisBoot);
    kept.atSetUp(board(7, true, true));
    VehicleSession next(path, thisBoot);
    EXPECT_FALSE(next.atSetUp(board(7, true, true)).endsCharge);
    EXPECT_EQ(next.current(), kept.current());
}

namespace {

using Clock = VehicleSession::Clock;
using std::chrono::milliseconds;

// A reading in service at `at_ms` after the set-up: "p<pilot>", "c<count>",
// "r<since_ms>", a reset shown then whose window began at since_ms, or
// "s<ms>", a silence of the board that long ended then.
struct Reading {
    int at_ms;
    std::string what;
};

}  // namespace

// A board that starts anew while tessard watches begins a new count series
// at the next status reading. When the readings show a vehicle right before
// the reset and right after it, never farther apart than the bridge (here
// 1 s), the series carries the vehicle's identity on: its authorisation and
// transaction go on, across the count the board reports next (also one
// that started again), across a restart of tessard, until another plug-in.
// Otherwise the vehicle there counts as another one. The board's silence
// between two readings is left out of their gap up to the silence bound
// (here 1 s as well), a longer one not at all.
TEST(VehicleSession, AResetInServiceKeepsOnlyTheVehicleReadRightBeforeAndAfterIt)
{
    struct Case {
        const char* name;
        std::vector<Reading> readings;
        bool keeps;                // the identity after the readings is the one before the reset
        const char* log;           // a line logged
    } const cases[] = {
        {"the vehicle read right before and after", {{0, "p2"}, {600, "r0"}, {600, "p1"}, {700, "c5"}}, true,
         "with a vehicle read at the connector right before and after it, never more than 600 ms apart, 0 ms of "
         "the board's silence left out (the reset bridge: 1000 ms): the same vehicle, its session goes on"},
        {"... and the count started again", {{0, "p2"}, {600, "r0"}, {600, "p1"}, {700, "c1"}, {800, "p2"}}, true,
         "its session goes on"},
        {"the count goes down: the reset is decided by the next status", {{0, "p2"}, {100, "c1"}, {200, "p2"}},
         true, "(its plug-cycle count went down from 5 to 1) with a vehicle read"},
        {"a gap longer than the bridge", {{0, "p2"}, {1200, "r0"}, {1200, "p2"}}, false,
         "and the readings do not show a vehicle at the connector right before and after it within 1000 ms"},
        {"no vehicle after it", {{0, "p2"}, {300, "r0"}, {300, "p0"}}, false,
         "the vehicle that comes next counts as another one"},
        {"no vehicle before it", {{0, "p0"}, {300, "r0"}, {300, "p2"}}, false, "counts as another one"},
        {"the vehicle read only after the reset's window began", {{0, "p0"}, {100, "p2"}, {300, "r50"}, {300, "p2"}},
         false, "counts as another one"},
        {"a plug-in counted after it is another car", {{0, "p2"}, {300, "r0"}, {300, "p2"}, {400, "c6"}}, false,
         "another vehicle took the place of the one before"},
        {"a plug-in counted before the reading that decides it: that car goes on",
         {{0, "p2"}, {300, "r0"}, {400, "c6"}, {500, "p2"}}, false,
         "the vehicle its plug-cycle count showed in place of the one before goes on as that one"},
        {"the board's silence between the readings does not count",
         {{0, "p2"}, {1500, "s800"}, {1500, "r0"}, {1500, "p2"}}, true,
         "never more than 700 ms apart, 800 ms of the board's silence left out (the reset bridge: 1000 ms)"},
        {"... the rest of the gap does", {{0, "p2"}, {1500, "s300"}, {1500, "r0"}, {1500, "p2"}}, false,
         "do not show a vehicle at the connector right before and after it within 1000 ms (the readings 1200 ms "
         "apart, 300 ms of the board's silence left out)"},
        {"... a second reset in the same run counts only its own gaps and silence",
         {{0, "p2"}, {1500, "s800"}, {1500, "r0"}, {1500, "p2"}, {2000, "p2"}, {2800, "s700"}, {2800, "r2000"},
          {2800, "p2"}},
         true, "never more than 100 ms apart, 700 ms of the board's silence left out (the reset bridge: 1000 ms)"},
        {"... a silence longer than the bound is not left out at all",
         {{0, "p2"}, {1500, "s1100"}, {1500, "r0"}, {1500, "p2"}}, false,
         "(the readings 1500 ms apart, 0 ms of the board's silence left out)"},
        {"... nor silences that add up to more than the bound",
         {{0, "p2"}, {1500, "s600"}, {1500, "s600"}, {1500, "r0"}, {1500, "p2"}}, false,
         "(the readings 1500 ms apart, 0 ms of the board's silence left out)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testtools::JournalCapture journal;
        testtools::TempDirectory directory;
        const std::string path = directory.path("vehicleSession.json");
        VehicleSession session(path, thisBoot, "", countingEpochs());
        session.setResetBridge(milliseconds(1000), milliseconds(1000));
        session.atSetUp(board(5, true, true));
        const std::string charging = session.current();
        const Clock::time_point start = Clock::now();
        for (const Reading& r : c.readings) {
            const Clock::time_point at = start + milliseconds(r.at_ms);
            const int n = std::stoi(r.what.substr(1));
            if (r.what[0] == 'p')
                session.onPilotState(n, at);
            else if (r.what[0] == 'c')
                session.onPlugCycles(static_cast<std::uint64_t>(n), at);
            else if (r.what[0] == 's')
                session.onBoardSilence(milliseconds(n));
            else
                EXPECT_TRUE(session.onReset("its clock went back from 1700000000 s to 0 s", start + milliseconds(n)));
        }
        EXPECT_EQ(session.current() == charging, c.keeps);
        EXPECT_GT(session.record()->epoch, 1u) << "a new count series";
        EXPECT_GT(journal.countContaining(c.log), 0u) << c.log;
        // A restart takes up the identity the record implies.
        VehicleSession restarted(path, thisBoot);
        EXPECT_FALSE(restarted.atSetUp(board(session.record()->plugCycles, true, false)).endsCharge);
        EXPECT_EQ(restarted.current(), session.current());
    }
}

// The identity carried over lasts until the vehicle leaves, and never comes
// back after; evidence of the same reset seen again later (its window began
// before the decision) changes nothing, and a start that could not tell
// whether the board started anew meanwhile ends it.
TEST(VehicleSession, ACarriedIdentityEndsWithItsVehicle)
{
    testtools::TempDirectory directory;
    const std::string path = directory.path("vehicleSession.json");
    VehicleSession session(path, thisBoot, "", countingEpochs());
    session.atSetUp(board(5, true, true));
    const std::string charging = session.current();
    const Clock::time_point start = Clock::now();
    session.onPilotState(2, start);
    session.onReset("its clock went back from 1700000000 s to 0 s", start);
    session.onPilotState(2, start + milliseconds(500));
    ASSERT_EQ(session.current(), charging);
    ASSERT_EQ(session.record()->carried, charging);
    EXPECT_FALSE(session.onReset("it reports its reset current limit 32000 mA, not the 10000 mA set last",
                                 start + milliseconds(100)));
    session.onPilotState(2, start + milliseconds(600));
    EXPECT_EQ(session.current(), charging);
    session.onPilotState(0, start + milliseconds(700));
    const std::string awaited = session.current();
    EXPECT_NE(awaited, charging);
    session.onPlugCycles(6, start + milliseconds(800));
    session.onPilotState(2, start + milliseconds(900));
    EXPECT_EQ(session.current(), awaited) << "one plug-in since the empty reading";

    VehicleSession unseen(path, thisBoot);
    BoardNow now = board(6, true, true);
    now.mayHaveStartedAnew = "it keeps no clock, and its com-board flags are clear";
    const auto verdict = unseen.atSetUp(now);
    EXPECT_TRUE(verdict.endsCharge);
    EXPECT_EQ(verdict.reason, "whether the PowerBoard has started anew cannot be told (it keeps no clock, and its "
                              "com-board flags are clear)");
    for (const std::string& before : {charging, awaited})
        EXPECT_NE(unseen.current(), before);
}

// A record removed or changed behind tessard's back is written again at the
// next status poll: a restart then finds the charge as it is.
TEST(VehicleSession, WritesARecordLostWhileItRunsAgainAtTheNextPoll)
{
    testtools::JournalCapture journal;
    testtools::TempDirectory directory;
    const std::string path = directory.path("vehicleSession.json");
    VehicleSession session(path, thisBoot, "", countingEpochs());
    session.atSetUp(board(3, true, true));
    const std::string written = directory.read("vehicleSession.json");
    for (const char* how : {"removed", "changed"}) {
        SCOPED_TRACE(how);
        if (std::string(how) == "removed")
            std::filesystem::remove(path);
        else
            directory.write("vehicleSession.json", "{}");
        session.retryStore();
        EXPECT_EQ(directory.read("vehicleSession.json"), written);
        EXPECT_TRUE(journal.contains(LOG_WARNING, "Record of the charge in " + path + " was " + how +
                                                      ": writing it again"));
    }
    session.retryStore();
    EXPECT_EQ(journal.countContaining("writing it again"), 2u);
    VehicleSession restarted(path, thisBoot);
    EXPECT_FALSE(restarted.atSetUp(board(3, true, true)).endsCharge);
}
