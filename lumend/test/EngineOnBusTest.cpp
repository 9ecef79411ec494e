// The profile manager with its real clients: dbus::Tessard against the fake
// tessard and dbus::Morvend against the fake morvend, on a private bus.

#include "ManagerTestSupport.hpp"
#include "lumend/src/dbus/Morvend.hpp"
#include "lumend/src/dbus/Tessard.hpp"
#include "lumend/src/manager/Scheduler.hpp"

#include <DBusCall.hpp>
#include <FakeService.hpp>
#include <JournalCapture.hpp>
#include <MainLoopPump.hpp>
#include <PrivateBus.hpp>
#include <peers/FakeMorvend.hpp>
#include <peers/FakeTessard.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using namespace lumendtest;
using testtools::FakeMorvend;
using testtools::FakeTessard;

// A LimitationCall as one line: "PB<board> <limit> mA|mW <phases>" or "PB<board> remove".
Lines linesOf(const std::vector<testtools::LimitationCall>& calls)
{
    Lines lines;
    for (const auto& call : calls) {
        std::string line = "PB" + std::to_string(call.board);
        if (call.remove)
            line += " remove";
        else if (call.currentLimit_mA)
            line += " " + std::to_string(*call.currentLimit_mA) + " mA";
        else if (call.powerLimit_mW)
            line += " " + std::to_string(*call.powerLimit_mW) + " mW";
        // The phases follow whichever form was chosen, so board 1 at 15942 mA on three phases
        // reads "PB1 15942 mA 3", and a removal that carries no phases stays "PB1 remove".
        if (call.numberPhases)
            line += " " + std::to_string(*call.numberPhases);
        lines.push_back(line);
    }
    return lines;
}

// Members are destroyed in reverse order of declaration, so the bus, declared first, outlives the
// fakes, the clients and the manager that talk over it. Keep new members that use the bus below
// it.
class EngineOnBusTest : public ::testing::Test {
protected:
    // One entry per board: both fakes describe two boards with one connector each, and the
    // expected lines for PB1 and PB2 rest on that.
    EngineOnBusTest()
    {
        testtools::FakeTessardOptions tessardOptions;
        tessardOptions.connectorsPerBoard = {1, 1};
        tessard = std::make_unique<FakeTessard>(bus.address(), tessardOptions);
        testtools::FakeMorvendOptions morvendOptions;
        morvendOptions.connectorsPerBoard = {1, 1};
        morvend = std::make_unique<FakeMorvend>(bus.address(), morvendOptions);
    }

    // Start-up as the daemon does it: topology and voltage from tessard, the
    // manager, one wallbox state client per board, init.
    void startUp()
    {
        auto client = std::make_shared<dbus::Tessard>();
        tessardClient = client;
        peers.tessardClient = client;
        // The number of boards and the voltage come from this first read, so nothing below may ask
        // for them earlier.
        ASSERT_TRUE(testtools::pumpUntil([&] { return client->firstReadDone(); }));
        const unsigned boards = client->getNumberOfPowerBoards();
        client->followBoards(boards);
        configuration = std::make_shared<charging::Configuration>(LUMEND_ENTRY_DEFINITION_FILE,
                                                                  dir.path("entries.json"));
        manager = std::make_shared<charging::ChargingProfileManager>(
            configuration, peers, dir.path("profiles.json"), boards, client->getActualVoltage(), clock);
        dbus::ServiceDependencies dependencies{configuration, manager, manager};
        // The clients hold back what they read until startReporting(), which is called after the
        // manager's init().
        morvendSettings.reportAtOnce = false;
        std::vector<std::shared_ptr<dbus::Morvend>> clients;
        // Boards count from 1, as index 0 means the station. The clients are made after the
        // manager because each takes it in its dependencies.
        for (unsigned board = 1; board <= boards; ++board) {
            clients.push_back(std::make_shared<dbus::Morvend>(dependencies, board, 1, morvendSettings));
            peers.morvendClients.push_back({clients.back()});
        }
        ASSERT_TRUE(testtools::pumpUntil([&] {
            return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->firstReadDone(); });
        }));
        manager->init();
        for (const auto& c : clients)
            c->startReporting();
        // The maxima of every board are read before a schedule asks.
        ASSERT_TRUE(testtools::pumpUntil([&] { return client->getDeratingMaxAmpere(boards).has_value(); }));
        testtools::roundTrip();
    }

    void add(unsigned board, const std::string& element) { manager->addChargingProfile(profiles({element}), board); }

    // The limitation calls tessard received since the last look.
    Lines newCalls()
    {
        // The fake's list holds every call since its start, refused ones included, and seen_ is
        // how many of them were already returned. With 2 seen and 5 in the list, the last 3 come
        // back. The list must not shrink, or the range would begin past its end.
        const auto all = tessard->limitationCalls();
        Lines lines = linesOf({all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end()});
        seen_ = all.size();
        return lines;
    }

    ~EngineOnBusTest() override
    {
        // The scheduler goes first, while the manager and the clients it works with still exist.
        scheduler.reset();
        peers.morvendClients.clear();  // before the bus goes
    }

    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
    testtools::TempDirectory dir{"lumend-engine"};
    std::unique_ptr<FakeTessard> tessard;
    std::unique_ptr<FakeMorvend> morvend;
    // Time stands still at T0, so a profile's period does not change in the middle of a test.
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(T0);
    charging::PeerClients peers;
    std::shared_ptr<dbus::Tessard> tessardClient;
    std::shared_ptr<charging::Configuration> configuration;
    std::shared_ptr<charging::ChargingProfileManager> manager;
    // Empty unless a test makes one; without it the tests call evaluate() themselves.
    std::unique_ptr<charging::Scheduler> scheduler;
    // startUp() hands these to the clients, so a test that wants other values sets them before it.
    dbus::MorvendSettings morvendSettings;

private:
    std::size_t seen_ = 0;
};

// The cap in power is turned into current for a profile in current: 11000000 mW / (3 phases * 230
// V) = 15942 mA, rounded down. The board maximum goes the other way: 32000 mA * 3 * 230 V =
// 22080000 mW.
TEST_F(EngineOnBusTest, CapsATxProfileAtElevenKilowattsAndSendsNothingTwice)
{
    startUp();
    manager->evaluate();
    // No profiles: what a lumend before this one set is withdrawn, once.
    EXPECT_EQ(newCalls(), (Lines{"PB1 remove", "PB2 remove"}));
    // Nothing has changed and both withdrawals were taken, so the second pass stays silent.
    manager->evaluate();
    EXPECT_EQ(newCalls(), Lines{});

    // tessard's voltage is in mV: the board maximum as power uses 230 V.
    EXPECT_EQ(printed(manager->getCompositeSchedule(T0, 600, 0, 2)), "(" + std::to_string(T0) +
                                          ", 0, [(0, 22080000, {'numberPhases': <uint32 3>})], {})");

    morvend->startTransaction(1, 1, 1700000000);
    // The start travels over the bus, so the test waits until the manager knows it before it adds
    // a TxProfile that counts from it.
    ASSERT_TRUE(testtools::pumpUntil([&] { return manager->transactionStart(1).has_value(); }));
    add(0, profileText(1, 0, MaxProfile, Power, {{0, 11000000}}));
    add(1, profileText(2, 0, TxProfile, Current, {{0, 32000}}));

    manager->evaluate();
    // Board 1 keeps its own unit, mA, while board 2 has no profile and takes the station's
    // limitation in mW. Board 1's 15942 mA is the same cap in current, so the station's call is
    // not lowered.
    EXPECT_EQ(newCalls(), (Lines{"PB0 11000000 mW 3", "PB1 15942 mA 3", "PB2 11000000 mW 3"}));
    EXPECT_TRUE(journal.contains(LOG_INFO, "Reducing limit 32000 mA to 15942 mA (max. limit)"));
    // This looks at what the fake holds, not at the call it received.
    EXPECT_EQ(tessard->limitation(1)->currentLimit_mA, 15942);
    manager->evaluate();
    EXPECT_EQ(newCalls(), Lines{});

    // Board 2 is given the station's 11 kW, and its schedule says so.
    EXPECT_EQ(printed(manager->getCompositeSchedule(T0, 600, 0, 2)), "(" + std::to_string(T0) +
                                          ", 0, [(0, 11000000, {'numberPhases': <uint32 3>})], "
                                          "{'duration': <uint32 600>})");
}

TEST_F(EngineOnBusTest, RetriesARefusedCallAndResendsEverythingToARestartedTessard)
{
    startUp();
    add(0, profileText(1, 0, TxDefault, Current, {{0, 16000}}));
    // The refusal hits one call, and the station's is the first of the pass.
    tessard->refuse("UpdateChargingLimitations", "org.freedesktop.DBus.Error.Failed", "board busy", 1);
    manager->evaluate();
    EXPECT_EQ(newCalls(), (Lines{"PB0 16000 mA 3", "PB1 16000 mA 3", "PB2 16000 mA 3"}));
    EXPECT_FALSE(tessard->limitation(0));
    manager->evaluate();
    // Boards 1 and 2 had been accepted, but tessard applies the station's limitation to the
    // boards, so their own calls follow the repeated station call.
    EXPECT_EQ(newCalls(), (Lines{"PB0 16000 mA 3", "PB1 16000 mA 3", "PB2 16000 mA 3"}));
    EXPECT_EQ(tessard->limitation(0)->currentLimit_mA, 16000);
    manager->evaluate();
    EXPECT_EQ(newCalls(), Lines{});

    tessard->restart();
    // The generation starts at 0 and counts changes of owner. The pass must wait until the client
    // has seen the new one, or it would find nothing to send.
    ASSERT_TRUE(testtools::pumpUntil([&] { return tessardClient->ownerGeneration() == 1u; }));
    manager->evaluate();
    EXPECT_EQ(newCalls(), (Lines{"PB0 16000 mA 3", "PB1 16000 mA 3", "PB2 16000 mA 3"}));
}

TEST_F(EngineOnBusTest, TheSchedulerDeliversAProfileOfATransactionThatMorvendReports)
{
    startUp();
    scheduler = std::make_unique<charging::Scheduler>(manager, std::chrono::milliseconds(50));
    scheduler->start();
    // The count runs from the start of the fake, which is why the later wait asks for 3 and not
    // for 1.
    ASSERT_TRUE(tessard->waitForCalls("RemoveChargingLimitations", 2));
    EXPECT_EQ(newCalls(), (Lines{"PB1 remove", "PB2 remove"}));  // the first pass

    morvend->startTransaction(2, 1, 1700000000);
    ASSERT_TRUE(testtools::pumpUntil([&] { return manager->transactionStart(2).has_value(); }));
    add(2, profileText(7, 0, TxProfile, Current, {{0, 10000}}));
    // No pass is called by hand here. The optional is tested first because board 2 has no
    // limitation until a pass has delivered the profile.
    ASSERT_TRUE(testtools::pumpUntil([&] {
        const auto limitation = tessard->limitation(2);
        return limitation && limitation->currentLimit_mA == 10000;
    }));

    // The end of the transaction drops the profile; the next pass resets.
    morvend->stopTransaction(2, 1, 1700000100);
    ASSERT_TRUE(testtools::pumpUntil([&] { return !manager->transactionStart(2).has_value(); }));
    ASSERT_TRUE(tessard->waitForCalls("RemoveChargingLimitations", 3));
    // Stopped before the calls are read. However many passes ran in between, those without a
    // change sent nothing, so exactly two lines are left.
    scheduler->stop();
    EXPECT_EQ(newCalls(), (Lines{"PB2 10000 mA 3", "PB2 remove"}));
}

// morvend and tessard restarted, their names owned before they answer:
// what they do not say decides nothing. The transaction's profile stays
// and its limit is not withdrawn; a schedule that needs the board's
// maximum is refused instead of answering 0 A; morvend's state counts once
// it gives it.
TEST_F(EngineOnBusTest, PeersThatOwnTheirNamesButGiveNothingDecideNothing)
{
    // Short retries let the failed reads below come quickly. They must be set before startUp()
    // makes the clients.
    morvendSettings.reads.retry = {std::chrono::milliseconds(20), std::chrono::milliseconds(50)};
    startUp();
    morvend->startTransaction(1, 1, 1700000000);
    ASSERT_TRUE(testtools::pumpUntil([&] { return manager->transactionStart(1).has_value(); }));
    newCalls();  // the pass of the transaction's start
    add(1, profileText(2, 0, TxProfile, Current, {{0, 10000}}));
    manager->evaluate();
    EXPECT_EQ(newCalls(), Lines{"PB1 10000 mA 3"});

    morvend->leave();
    // This service takes over the name but serves no object yet, so every read of the connector
    // fails.
    testtools::FakeService silentMorvend(bus.address(), dbus::Morvend::busName);
    silentMorvend.ownName();
    // That nothing happens can only be checked after something else has: two failed reads. The
    // unique name in the message ties them to the silent owner.
    ASSERT_TRUE(testtools::pumpUntil(
        [&] { return journal.countContaining("Reading morvend (" + silentMorvend.uniqueName() + ") of OBJ: ") >= 2; }));
    EXPECT_TRUE(manager->transactionStart(1).has_value());
    EXPECT_EQ(manager->profiles()[1].size(), 1u);
    manager->evaluate();
    EXPECT_EQ(newCalls(), Lines{});

    tessard->leave();
    testtools::FakeService silentTessard(bus.address(), dbus::Tessard::busName);
    silentTessard.ownName();
    ASSERT_TRUE(testtools::pumpUntil([&] { return tessardClient->ownerGeneration() == 1u; }));
    try {
        // Board 2 has no profile of its own, so its schedule rests on the board's maximum, which
        // the new owner does not give.
        manager->getCompositeSchedule(T0, 600, 1, 2);
        ADD_FAILURE() << "answered";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "tessard's DeratingMaxAmpere of PB: 2 could not be read: the schedule needs the board's maximum");
    }

    // morvend answers: the transaction it reports as ended is.
    silentMorvend.serve(FakeMorvend::connectorPath(1, 1),
                        "<node><interface name='com.kovanta.State2.Charging'>"
                        "<property name='ChargingSessionStatus' type='u' access='read'/>"
                        "<property name='TransactionStatus' type='u' access='read'/></interface></node>");
    // With both at 0 the client reports the transaction as ended.
    for (const char* property : {"ChargingSessionStatus", "TransactionStatus"})
        silentMorvend.setProperty(FakeMorvend::connectorPath(1, 1), FakeMorvend::chargingInterface, property,
                                  Glib::Variant<guint32>::create(0), false);
    ASSERT_TRUE(testtools::pumpUntil([&] { return !manager->transactionStart(1).has_value(); }));
    // The end of the transaction takes its TxProfile with it, which the silence before did not.
    EXPECT_TRUE(manager->profiles()[1].empty());
}

}  // namespace
