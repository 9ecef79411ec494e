#include "tessard/src/setup/VehicleSession.hpp"

#include <JournalCapture.hpp>
#include <TempDirectory.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

using namespace std::chrono_literals;
using PowerBoardManager::VehicleSession;
using Record = VehicleSession::Record;
using BoardNow = VehicleSession::BoardNow;

namespace {

constexpr const char* thisBoot = "boot-2";

BoardNow board(std::optional<std::uint64_t> count, bool vehicle, bool chargerOn)
{
    BoardNow now;
    now.plugCycles = count;
    now.vehicle = vehicle;
    now.chargerOn = chargerOn;
    return now;
}

}  // namespace

// The charge at the connector goes on only for the vehicle and the boot it
// belongs to; what cannot be told ends it, unless the board has no count to
// tell a vehicle by.
TEST(VehicleSession, JudgesTheChargeByBootAndPlugCycles)
{
    const Record sameCar{thisBoot, 12, false};
    struct Case {
        const char* name;
        std::optional<Record> stored;
        const char* bootId;
        BoardNow now;
        bool endsCharge;
        bool vehicleWaits;
    } const cases[] = {
        {"the same car charges on", sameCar, thisBoot, board(12, true, true), false, false},
        {"one plug-in since the connector was seen empty", Record{thisBoot, 12, false, false}, thisBoot,
         board(13, true, true), false, false},
        {"two plug-ins since the connector was seen empty", Record{thisBoot, 12, false, false}, thisBoot,
         board(14, true, true), true, true},
        {"the count went down since the connector was seen empty", Record{thisBoot, 12, false, false}, thisBoot,
         board(11, true, true), true, true},
        {"another car came while tessard was away", sameCar, thisBoot, board(13, true, true), true, true},
        {"another car waits at a charger that is off", sameCar, thisBoot, board(14, true, false), true, true},
        {"the board's count went down (a reset board)", sameCar, thisBoot, board(0, true, true), true, true},
        {"the car left, none came", sameCar, thisBoot, board(12, false, true), false, false},
        {"a car came and left", sameCar, thisBoot, board(13, false, false), false, false},
        {"the count before is not known", Record{thisBoot, std::nullopt, false}, thisBoot, board(12, true, true), true,
         true},
        {"a board without a count: nothing tells the car", Record{thisBoot, std::nullopt, false}, thisBoot,
         board(std::nullopt, true, true), false, false},
        {"the earlier session's authorisation has not ended", Record{thisBoot, 12, true}, thisBoot,
         board(12, true, false), true, true},
        {"it has not ended, the car has left", Record{thisBoot, 12, true}, thisBoot, board(12, false, false), true,
         true},
        {"another boot, a car charges", Record{"boot-1", 12, false}, thisBoot, board(12, true, true), true, true},
        {"another boot, the charger on without a car", Record{"boot-1", 12, false}, thisBoot, board(12, false, true),
         true, false},
        {"another boot, nothing there", Record{"boot-1", 12, false}, thisBoot, board(12, false, false), false, false},
        {"another boot, a board without a count", Record{"boot-1", std::nullopt, false}, thisBoot,
         board(std::nullopt, true, true), true, true},
        {"this boot's id unknown", Record{"", 12, false}, "", board(12, true, true), true, true},
        {"no record", std::nullopt, thisBoot, board(12, true, true), true, true},
        {"no record, nothing there", std::nullopt, thisBoot, board(0, false, false), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verdict = VehicleSession::judge(c.stored, c.bootId, c.now);
        EXPECT_EQ(verdict.endsCharge, c.endsCharge);
        EXPECT_EQ(verdict.vehicleWaits, c.vehicleWaits);
        EXPECT_EQ(verdict.reason.empty(), !c.endsCharge);
    }
}

// The record is in its file after every change and read again at the next
// start; a file that holds no record counts as none.
TEST(VehicleSession, KeepsItsRecordInItsFile)
{
    testtools::JournalCapture journal;
    testtools::TempDirectory directory;
    const std::string path = directory.path("vehicleSession.json");
    {
        VehicleSession session(path, thisBoot);
        EXPECT_FALSE(session.record());
        EXPECT_TRUE(session.atSetUp(board(12, true, true)).endsCharge);  // nothing vouches for it
        EXPECT_EQ(directory.read("vehicleSession.json"),
                  "{\"BootId\":\"boot-2\",\"PlugCycles\":12,\"Vehicle\":true,\"VehicleWaits\":true}\n");
        session.onVehicleWaitEnded();
        session.onPilotState(0);  // the car leaves
        EXPECT_EQ(directory.read("vehicleSession.json"),
                  "{\"BootId\":\"boot-2\",\"PlugCycles\":12,\"Vehicle\":false,\"VehicleWaits\":false}\n");
        session.onPlugCycles(13);
        EXPECT_EQ(directory.read("vehicleSession.json"),
                  "{\"BootId\":\"boot-2\",\"PlugCycles\":13,\"Vehicle\":true,\"VehicleWaits\":false}\n");
        session.onPlugCycles(std::nullopt);
        EXPECT_EQ(directory.read("vehicleSession.json"),
                  "{\"BootId\":\"boot-2\",\"Vehicle\":true,\"VehicleWaits\":false}\n");
        session.onPlugCycles(13);
        // Out of sight (a lost link): a count read then is judged by the next set-up.
        session.onBoardOutOfSight();
        session.onPlugCycles(20);
        EXPECT_EQ(session.record()->plugCycles, 13u);
    }
    VehicleSession again(path, thisBoot);
    ASSERT_TRUE(again.record());
    EXPECT_EQ(again.record()->plugCycles, 13u);
    EXPECT_FALSE(again.atSetUp(board(13, true, true)).endsCharge);
    EXPECT_TRUE(journal.contains(LOG_NOTICE, "Charge at the connector not taken up: no readable record of the charge "
                                             "before this start. The charger is switched off; the vehicle waits for "
                                             "an authorisation of its own"));

    for (const char* damaged : {"", "{", "[]", "{\"BootId\": 7}", "{\"BootId\": \"b\", \"PlugCycles\": -1}",
                                "{\"BootId\": \"b\", \"VehicleWaits\": \"yes\"}",
                                "{\"BootId\": \"b\", \"Vehicle\": 0}"}) {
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
    EXPECT_TRUE(older.atSetUp(board(14, true, true)).endsCharge);
}

// A record that cannot be written is written again once the back-off of
// its retries has passed (1 s, doubling), not at every status poll; until
// then a restart takes the vehicle for another one.
TEST(VehicleSession, ARecordThatCannotBeWrittenIsWrittenAgainAfterABackOff)
{
    testtools::JournalCapture journal;
    testtools::TempDirectory directory;
    const std::string path = directory.path("records/vehicleSession.json");  // no such directory yet
    auto now = framework::DelayedSave::Clock::time_point{};
    VehicleSession session(path, thisBoot, [&now] { return now; });
    session.atSetUp(board(3, false, false));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(journal.countContaining("Cannot store the record of the charge in " + path), 1u);
    std::filesystem::create_directories(directory.path("records"));
    for (int poll = 0; poll < 5; ++poll) {
        now += 100ms;
        session.retryStore();
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "tried again before the back-off has passed";
    now += 500ms;
    session.retryStore();
    EXPECT_EQ(directory.read("records/vehicleSession.json"),
              "{\"BootId\":\"boot-2\",\"PlugCycles\":3,\"Vehicle\":true,\"VehicleWaits\":false}\n");
    EXPECT_TRUE(journal.contains(LOG_INFO, "Record of the charge stored in " + path + " again"));

    // The retries that fail wait longer each time: 1 s, then 2 s.
    std::filesystem::remove_all(directory.path("records"));
    session.onPlugCycles(4);
    now += 1s;
    session.retryStore();  // fails
    std::filesystem::create_directories(directory.path("records"));
    now += 1500ms;
    session.retryStore();
    EXPECT_FALSE(std::filesystem::exists(path));
    now += 500ms;
    session.retryStore();
    EXPECT_EQ(directory.read("records/vehicleSession.json"),
              "{\"BootId\":\"boot-2\",\"PlugCycles\":4,\"Vehicle\":true,\"VehicleWaits\":false}\n");
    const auto warnings = journal.messages(LOG_WARNING);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& m) {
                                return m.find("Cannot store the record of the charge in " + path) == 0;
                            }),
              2)
        << "one warning each time the disk starts to fail, the retries at debug";
}

// The readings of a board in service, in the order in which they were
// made ("p<pilot>" an EVSE status, "c<count>" a charge information, "lost"
// the link): a count that moves under a vehicle that was counted before and
// never seen gone, or by more than one, is another vehicle. The record
// keeps whether the connector was seen empty since its count, so that a
// restart takes one plug-in since then for the car that is there.
TEST(VehicleSession, TellsAnotherVehicleFromTheReadingsInService)
{
    struct Case {
        const char* name;
        bool vehicleAtSetUp;  // the set-up read count 5
        std::vector<std::string> readings;
        bool another;
        bool recordVehicle;   // the record's "Vehicle" afterwards
        std::uint64_t recordCount;
        bool wantsCount;
    } const cases[] = {
        {"a car plugs in at an empty connector", false, {"p0", "p2", "c6"}, false, true, 6, false},
        {"its count is read before its status", false, {"p0", "c6", "p2", "c6"}, false, true, 6, false},
        {"a car not counted yet asks for the count", false, {"p0", "c5", "p1"}, false, false, 5, true},
        {"the car seen empty, nothing came", false, {"p0", "c5", "p0"}, false, false, 5, false},
        {"the car charging at the set-up is swapped between readings", true, {"p2", "c6"}, true, true, 6, false},
        {"a car counted in service is swapped between readings", false, {"p0", "c6", "p2", "c6", "c7"}, true, true,
         7, false},
        {"the car leaves and another comes, each read", true, {"p0", "p1", "c6"}, false, true, 6, false},
        {"two plug-ins between two counts, a car there", false, {"p0", "p2", "c7"}, true, true, 7, false},
        {"two plug-ins between two counts, nobody there", true, {"p0", "c7"}, false, true, 7, false},
        {"the count goes down under a car (a reset board)", true, {"c3"}, true, true, 3, false},
        {"a pilot that is no reading changes nothing", true, {"p-1", "c6"}, true, true, 6, false},
        {"readings after a lost link wait for the next set-up", true, {"lost", "p2", "c6"}, false, true, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testtools::JournalCapture journal;
        testtools::TempDirectory directory;
        VehicleSession session(directory.path("vehicleSession.json"), thisBoot);
        session.atSetUp(board(5, false, false));
        if (c.vehicleAtSetUp) {  // the same count: the car the record holds
            ASSERT_FALSE(session.atSetUp(board(5, true, true)).endsCharge);
        }
        for (const std::string& reading : c.readings) {
            if (reading == "lost")
                session.onBoardOutOfSight();
            else if (reading[0] == 'p')
                session.onPilotState(std::stoi(reading.substr(1)));
            else
                session.onPlugCycles(std::stoull(reading.substr(1)));
        }
        EXPECT_EQ(session.takeSwap(), c.another);
        EXPECT_FALSE(session.takeSwap()) << "reported once";
        ASSERT_TRUE(session.record());
        EXPECT_EQ(session.record()->vehicleWaits, c.another);
        EXPECT_EQ(session.record()->vehicle, c.recordVehicle);
        EXPECT_EQ(session.record()->plugCycles, c.recordCount);
        EXPECT_EQ(session.wantsCount(), c.wantsCount);
        EXPECT_EQ(journal.countContaining("Charge at the connector ended: the PowerBoard's plug-cycle count is"),
                  c.another ? 1u : 0u);
        // What a restart finds: the record on disk.
        VehicleSession restarted(directory.path("vehicleSession.json"), thisBoot);
        EXPECT_EQ(restarted.record()->vehicle, c.recordVehicle);
    }
}

// One plug-in after the connector was read empty is the car there now, also
// when tessard ends before the count has been read again; a second one is not.
TEST(VehicleSession, TakesOnePlugInSinceAnEmptyConnectorForTheCarThere)
{
    testtools::TempDirectory directory;
    const std::string path = directory.path("vehicleSession.json");
    {
        VehicleSession session(path, thisBoot);
        session.atSetUp(board(5, false, false));
        session.onPilotState(0);
    }
    VehicleSession oneLater(path, thisBoot);
    EXPECT_FALSE(oneLater.atSetUp(board(6, true, true)).endsCharge);
    VehicleSession twoLater(path, thisBoot);
    EXPECT_TRUE(twoLater.atSetUp(board(7, true, true)).endsCharge);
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

// The tag of the session at the connector (its digest) is kept in the
// record and outlasts a set-up and a restart; the file of an older version
// without it reads as a record whose tag is not known.
TEST(VehicleSession, KeepsTheSessionsTagAndReadsAnOlderFileWithoutIt)
{
    testtools::TempDirectory directory;
    const std::string path = directory.path("vehicleSession.json");
    const std::string digest(64, 'a');
    directory.write("vehicleSession.json", "{\"BootId\":\"boot-2\",\"PlugCycles\":12,\"VehicleWaits\":false}\n");
    {
        VehicleSession session(path, thisBoot);
        ASSERT_TRUE(session.record());
        EXPECT_EQ(session.sessionTag(), std::nullopt);
        EXPECT_FALSE(session.atSetUp(board(12, true, true)).endsCharge);
        session.onSessionTag(digest);
        EXPECT_EQ(directory.read("vehicleSession.json"), "{\"BootId\":\"boot-2\",\"PlugCycles\":12,"
                                                         "\"SessionTagSha256\":\"" +
                                                             digest + "\",\"Vehicle\":true,\"VehicleWaits\":false}\n");
        session.atSetUp(board(13, true, true));  // another car: it waits, the tag stays the earlier session's
        EXPECT_EQ(session.sessionTag(), digest);
    }
    VehicleSession again(path, thisBoot);
    EXPECT_EQ(again.sessionTag(), digest);
    EXPECT_TRUE(again.record()->vehicleWaits);

    directory.write("vehicleSession.json", "{\"BootId\":\"b\",\"SessionTagSha256\":7}");
    EXPECT_FALSE(VehicleSession(path, thisBoot).record()) << "a tag that is no text: no record";
}
