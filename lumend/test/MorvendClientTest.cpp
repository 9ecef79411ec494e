// dbus::Morvend against the fake morvend on a private bus: the
// PropertiesChanged table, the start-up reads, a late subscription and a
// restarted morvend.

#include "lumend/src/dbus/Morvend.hpp"
#include "lumend/src/manager/PowerBoardStatus.hpp"

#include <HeldService.hpp>

#include <DBusCall.hpp>
#include <FakeService.hpp>
#include <JournalCapture.hpp>
#include <MainLoopPump.hpp>
#include <PrivateBus.hpp>
#include <TempDirectory.hpp>
#include <peers/FakeMorvend.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using testtools::FakeMorvend;
using Lines = std::vector<std::string>;
using Changes = std::map<std::string, Glib::VariantBase>;

Glib::VariantBase u32(guint32 value) { return Glib::Variant<guint32>::create(value); }
Glib::VariantBase i32(gint32 value) { return Glib::Variant<gint32>::create(value); }

// The profile manager as the client sees it: records each call. Called on
// the test's thread (the one that pumps the main context).
class RecordingStatus final : public charging::PowerBoardStatus {
public:
    void transactionStarted(unsigned board) override { calls.push_back("transactionStarted " + std::to_string(board)); }
    void transactionEnded(unsigned board) override { calls.push_back("transactionEnded " + std::to_string(board)); }
    void chargingSessionStarted(unsigned board) override
    {
        calls.push_back("chargingSessionStarted " + std::to_string(board));
    }
    void chargingSessionEnded(unsigned board) override
    {
        calls.push_back("chargingSessionEnded " + std::to_string(board));
    }
    Lines take() { return std::exchange(calls, {}); }

    Lines calls;
};

class MorvendClientTest : public ::testing::Test {
protected:
    dbus::ServiceDependencies dependencies()
    {
        dbus::ServiceDependencies bundle;
        bundle.powerBoardStatus = status;
        return bundle;
    }

    // Waits until the client of board `board` has handled every signal sent
    // before (morvend's signals arrive in order, so a marker sent last is
    // handled last: a value of another type, which the reader logs and
    // ignores) and returns the lines logged meanwhile.
    Lines settle(unsigned board = 1)
    {
        morvend->emitChargingChanged(board, 1, {{"TransactionStatus", Glib::Variant<Glib::ustring>::create("mark")}});
        EXPECT_TRUE(testtools::pumpUntil([&] {
            return journal.contains(LOG_WARNING, "Ignoring TransactionStatus of type s from morvend: expected u");
        }));
        const Lines logged = journal.messages();
        journal.clear();
        return logged;
    }

    std::optional<testtools::PrivateBus> bus;
    testtools::JournalCapture journal;
    std::shared_ptr<RecordingStatus> status = std::make_shared<RecordingStatus>();
    std::unique_ptr<FakeMorvend> morvend;
};

struct SignalCase {
    const char* name;
    unsigned connector;
    std::string interface;
    Changes changed;
    Lines calls;
    std::string logged;  // a line the client must log (any priority); "" for none
};

TEST_F(MorvendClientTest, TurnsPropertiesChangedIntoSessionAndTransactionCalls)
{
    bus.emplace();
    testtools::FakeMorvendOptions options;
    options.connectorsPerBoard = {2};
    morvend = std::make_unique<FakeMorvend>(bus->address(), options);
    dbus::Morvend client(dependencies(), 1, 1);
    ASSERT_TRUE(client.subscribed());
    testtools::roundTrip();
    journal.clear();

    const std::string charging = FakeMorvend::chargingInterface;
    const SignalCase cases[] = {
        {"a transaction with its session", 1, charging,
         {{"TransactionStatus", u32(1)}, {"ChargingSessionStatus", u32(1)}, {"TransactionStartTime", u32(1700000000)}},
         {"chargingSessionStarted 1", "transactionStarted 1"}, "Got connector transactionStatus: ActiveTransaction"},
        {"a status only", 1, charging, {{"Status", u32(3)}}, {}, ""},
        {"a transaction end", 1, charging, {{"TransactionStatus", u32(0)}}, {"transactionEnded 1"},
         "Got connector transactionStatus: NoTransaction"},
        {"the same transaction end again", 1, charging, {{"TransactionStatus", u32(0)}}, {"transactionEnded 1"}, ""},
        {"an unknown session value", 1, charging, {{"ChargingSessionStatus", u32(2)}}, {"chargingSessionEnded 1"},
         "Got connector chargingSessionStatus: UNKNOWN"},
        {"a value of the wrong type", 1, charging, {{"TransactionStatus", i32(1)}}, {},
         "Ignoring TransactionStatus of type i from morvend: expected u"},
        {"a wrong type beside a right one", 1, charging,
         {{"TransactionStatus", i32(0)}, {"ChargingSessionStatus", u32(1)}}, {"chargingSessionStarted 1"}, ""},
        {"another interface of the object", 1, FakeMorvend::issuesExtensionInterface,
         {{"TransactionStatus", u32(1)}}, {}, ""},
        {"another connector of the board", 2, charging, {{"TransactionStatus", u32(1)}}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        morvend->emitPropertiesChanged(FakeMorvend::connectorPath(1, c.connector), c.interface, c.changed);
        const Lines logged = settle();
        EXPECT_EQ(status->take(), c.calls);
        if (!c.logged.empty()) {
            EXPECT_NE(std::find(logged.begin(), logged.end(), c.logged), logged.end());
        }
    }

    // A signal of another shape never reaches the profile manager.
    morvend->emitSignal(FakeMorvend::connectorPath(1, 1), "org.freedesktop.DBus.Properties", "PropertiesChanged",
                        Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(charging)));
    settle();
    EXPECT_EQ(status->take(), Lines{});
}

TEST_F(MorvendClientTest, EachBoardsClientCallsWithItsOwnBoard)
{
    bus.emplace();
    testtools::FakeMorvendOptions options;
    options.connectorsPerBoard = {1, 1};
    morvend = std::make_unique<FakeMorvend>(bus->address(), options);
    dbus::Morvend board1(dependencies(), 1, 1);
    dbus::Morvend board2(dependencies(), 2, 1);
    testtools::roundTrip();

    morvend->startTransaction(2, 1, 1700000000);
    settle(2);
    EXPECT_EQ(status->take(), (Lines{"chargingSessionStarted 2", "transactionStarted 2"}));
}

TEST_F(MorvendClientTest, ReadsTheStatesAtStartUpOrNoneWhenMorvendIsSilent)
{
    bus.emplace();
    morvend = std::make_unique<FakeMorvend>(bus->address());
    morvend->startTransaction(1, 1, 1700000000);
    dbus::Morvend client(dependencies(), 1, 1);
    ASSERT_TRUE(testtools::pumpUntil([&] { return client.firstReadDone(); }));
    EXPECT_EQ(client.getChargingSessionStatus(), 1u);
    EXPECT_EQ(client.getTransactionStatus(), 1u);
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Got connector transactionStatus: ActiveTransaction"));
    EXPECT_EQ(status->take(), Lines{}) << "the start-up replay is the manager's";

    // Gone: what it said is not known any more, and nothing ends.
    morvend->leave();
    ASSERT_TRUE(testtools::pumpUntil([&] { return !client.getTransactionStatus().has_value(); }));
    EXPECT_EQ(client.getChargingSessionStatus(), std::nullopt);
    EXPECT_EQ(status->take(), Lines{});
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Could not retrieve ChargingSessionStatus property"));
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Could not retrieve TransactionStatus property"));
}

TEST_F(MorvendClientTest, ReadsAndReplaysTheStateOfANewOwnerOfMorvendsName)
{
    bus.emplace();
    morvend = std::make_unique<FakeMorvend>(bus->address());
    dbus::Morvend client(dependencies(), 1, 1);
    testtools::roundTrip();
    morvend->startTransaction(1, 1, 1700000000);
    settle();
    EXPECT_EQ(status->take(), (Lines{"chargingSessionStarted 1", "transactionStarted 1"}));

    // morvend restarts and knows of no transaction any more.
    morvend->leave();
    morvend->stopTransaction(1, 1, 1700000100);  // off the bus: stored, not sent
    morvend->join();
    ASSERT_TRUE(testtools::pumpUntil([&] { return status->calls.size() >= 2; }));
    EXPECT_EQ(status->take(), (Lines{"chargingSessionEnded 1", "transactionEnded 1"}));

    // Its signals are heard as before.
    morvend->startTransaction(1, 1, 1700000200);
    settle();
    EXPECT_EQ(status->take(), (Lines{"chargingSessionStarted 1", "transactionStarted 1"}));
}

// A new owner of morvend's name that gives no charging state (it answers
// nothing yet) is asked again until it does; meanwhile nothing is replayed,
// so no transaction counts as ended.
TEST_F(MorvendClientTest, ReadsANewOwnerThatGivesNoStateAgainUntilItDoes)
{
    bus.emplace();
    morvend = std::make_unique<FakeMorvend>(bus->address());
    dbus::MorvendSettings settings;
    settings.reads.retry = {std::chrono::milliseconds(20), std::chrono::milliseconds(50)};
    dbus::Morvend client(dependencies(), 1, 1, settings);
    testtools::roundTrip();
    morvend->startTransaction(1, 1, 1700000000);
    settle();
    EXPECT_EQ(status->take(), (Lines{"chargingSessionStarted 1", "transactionStarted 1"}));

    morvend->leave();
    testtools::FakeService owner(bus->address(), dbus::Morvend::busName);  // serves nothing yet
    owner.ownName();
    ASSERT_TRUE(testtools::pumpUntil(
        [&] { return journal.countContaining("Reading morvend (" + owner.uniqueName() + ") of OBJ: ") >= 3; }));
    EXPECT_EQ(journal.messages(LOG_WARNING).size(), 1u);  // the retries at debug
    EXPECT_TRUE(journal.messages(LOG_WARNING).front().find("State2.Charging failed: ") != std::string::npos);
    EXPECT_EQ(status->take(), Lines{});

    owner.serve(FakeMorvend::connectorPath(1, 1),
                "<node><interface name='com.kovanta.State2.Charging'>"
                "<property name='ChargingSessionStatus' type='u' access='read'/>"
                "<property name='TransactionStatus' type='u' access='read'/></interface></node>");
    owner.setProperty(FakeMorvend::connectorPath(1, 1), FakeMorvend::chargingInterface, "ChargingSessionStatus",
                      u32(0), false);
    owner.setProperty(FakeMorvend::connectorPath(1, 1), FakeMorvend::chargingInterface, "TransactionStatus", u32(0),
                      false);
    ASSERT_TRUE(testtools::pumpUntil([&] { return status->calls.size() >= 2; }));
    EXPECT_EQ(status->take(), (Lines{"chargingSessionEnded 1", "transactionEnded 1"}));
}

// A morvend that owns its name and answers nothing (its main loop hangs):
// the read ends at its time-out, the loop that reads goes on, and what
// morvend gives once it answers is replayed. Nothing ends meanwhile.
TEST_F(MorvendClientTest, ReplaysTheStateOfAMorvendThatHangsOnceItAnswers)
{
    bus.emplace();
    testtools::FakeService hung(bus->address(), dbus::Morvend::busName);
    hung.serve(FakeMorvend::connectorPath(1, 1),
               "<node><interface name='com.kovanta.State2.Charging'>"
               "<property name='ChargingSessionStatus' type='u' access='read'/>"
               "<property name='TransactionStatus' type='u' access='read'/></interface></node>");
    for (const char* property : {"ChargingSessionStatus", "TransactionStatus"})
        hung.setProperty(FakeMorvend::connectorPath(1, 1), FakeMorvend::chargingInterface, property, u32(1), false);
    hung.ownName();
    testtools::HeldService held(hung);

    // As start-up makes it: nothing goes to the manager before its replay.
    dbus::MorvendSettings settings;
    settings.reads.timeout = std::chrono::milliseconds(200);
    settings.reads.retry = {std::chrono::milliseconds(20), std::chrono::milliseconds(80)};
    settings.reportAtOnce = false;
    dbus::Morvend client(dependencies(), 1, 1, settings);
    bool loopRan = false;
    Glib::signal_timeout().connect_once([&] { loopRan = true; }, 50);
    ASSERT_TRUE(testtools::pumpUntil([&] { return client.firstReadDone(); }));
    EXPECT_TRUE(loopRan);
    EXPECT_EQ(client.getChargingSessionStatus(), std::nullopt);
    EXPECT_EQ(client.getTransactionStatus(), std::nullopt);
    client.startReporting();  // the manager could not replay this board
    testtools::pumpFor(std::chrono::milliseconds(300));
    EXPECT_EQ(status->take(), Lines{});

    held.release();
    ASSERT_TRUE(testtools::pumpUntil([&] { return status->calls.size() >= 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(status->take(), (Lines{"chargingSessionStarted 1", "transactionStarted 1"}));
    EXPECT_EQ(client.getTransactionStatus(), 1u);
}

// Start-up: the clients read morvend before the manager has loaded its
// profiles; what they hear meanwhile reaches the manager through its own
// replay of what they read, not as calls, and from then on as calls.
TEST_F(MorvendClientTest, TellsTheManagerNothingUntilItStartsReporting)
{
    bus.emplace();
    morvend = std::make_unique<FakeMorvend>(bus->address());
    morvend->startTransaction(1, 1, 1700000000);
    dbus::MorvendSettings settings;
    settings.reportAtOnce = false;
    dbus::Morvend client(dependencies(), 1, 1, settings);
    ASSERT_TRUE(testtools::pumpUntil([&] { return client.firstReadDone(); }));
    morvend->stopTransaction(1, 1, 1700000100);
    settle();
    EXPECT_EQ(client.getTransactionStatus(), 0u) << "followed from its signals";
    EXPECT_EQ(status->take(), Lines{});

    client.startReporting();  // after the manager replayed what was read
    morvend->restart();       // no replay of the new owner is missed either
    ASSERT_TRUE(testtools::pumpUntil([&] { return status->calls.size() >= 2; }));
    EXPECT_EQ(status->take(), (Lines{"chargingSessionEnded 1", "transactionEnded 1"}));
    morvend->startTransaction(1, 1, 1700000200);
    settle();
    EXPECT_EQ(status->take(), (Lines{"chargingSessionStarted 1", "transactionStarted 1"}));
}

TEST_F(MorvendClientTest, RetriesAFailedSubscriptionAndThenReadsWhatItMissed)
{
    // No bus yet at the address the client will use.
    testtools::TempDirectory socketDir("lumend-morvend");
    const std::string socket = socketDir.path("system_bus_socket");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    dbus::MorvendSettings settings;
    settings.subscribeRetry = std::chrono::milliseconds(50);
    auto client = std::make_unique<dbus::Morvend>(dependencies(), 1, 1, settings);
    EXPECT_FALSE(client->subscribed());
    const auto warnings = journal.messages(LOG_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Failure to subscribe for morvend propertychanged signal: ", 0), 0u);

    testtools::PrivateBusOptions options;
    options.socketPath = socket;
    bus.emplace(options);
    morvend = std::make_unique<FakeMorvend>(bus->address());
    morvend->startTransaction(1, 1, 1700000000);  // before the client listens

    ASSERT_TRUE(testtools::pumpUntil([&] { return client->subscribed() && status->calls.size() >= 2; }));
    EXPECT_EQ(status->take(), (Lines{"chargingSessionStarted 1", "transactionStarted 1"}));
    morvend->stopTransaction(1, 1, 1700000100);
    settle();
    EXPECT_EQ(status->take(), (Lines{"chargingSessionEnded 1", "transactionEnded 1"}));
    client.reset();  // before the bus goes
}

}  // namespace
