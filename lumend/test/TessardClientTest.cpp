// dbus::Tessard against the fake tessard on a private bus: the reads with
// their defaults, the limitation calls, failures and a restarted tessard.

#include "framework/dbus/NameOwnerFollower.hpp"
#include "lumend/src/dbus/Tessard.hpp"

#include <Eventually.hpp>
#include <HeldService.hpp>

#include <FakeService.hpp>
#include <JournalCapture.hpp>
#include <MainLoopPump.hpp>
#include <PrivateBus.hpp>
#include <peers/FakeTessard.hpp>

#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace {

using charging::ChargingRateUnit;
using testtools::FakeTessard;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

dbus::TessardSettings withoutFollower()
{
    dbus::TessardSettings settings;
    settings.followOwner = false;
    return settings;
}

class TessardClientTest : public ::testing::Test {
protected:
    FakeTessard& startTessard(std::vector<unsigned> connectorsPerBoard = {1, 1})
    {
        testtools::FakeTessardOptions options;
        options.connectorsPerBoard = std::move(connectorsPerBoard);
        fake = std::make_unique<FakeTessard>(bus.address(), options);
        return *fake;
    }

    testtools::PrivateBus bus;
    testtools::JournalCapture journal;
    std::unique_ptr<FakeTessard> fake;
};

TEST_F(TessardClientTest, ReadsTheVoltageInMillivoltsAsVolts)
{
    startTessard();
    dbus::Tessard client;
    ASSERT_TRUE(testtools::pumpUntil([&] { return client.firstReadDone(); }));
    const struct {
        std::vector<std::int32_t> millivolts;
        std::int32_t volts;
    } cases[] = {
        {{0, 229000, 231000}, 229}, {{}, 230}, {{0, 0, 0}, 230}, {{230100, 230000, 230000}, 230},
        {{999, 231999, 0}, 231},  // below 1 V counts as none
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.millivolts));
        fake->setActualVoltage(1, 1, c.millivolts);  // announced: the client follows it
        EXPECT_TRUE(testtools::pumpUntil([&] { return client.getActualVoltage() == c.volts; }))
            << client.getActualVoltage();
    }
    fake->leave();
    ASSERT_TRUE(testtools::pumpUntil([&] { return client.knownAbsent(); }));
    EXPECT_EQ(client.readActualVoltage(), std::nullopt) << "a departed tessard's voltage is not known";
    EXPECT_EQ(client.getActualVoltage(), 230);
}

TEST_F(TessardClientTest, ReadsTheBoardCountAndConnectorOneOfEachFollowedBoard)
{
    startTessard({1, 1});
    fake->setNumberPhases(1, 1, 1);
    fake->setDeratingMaxAmpere(1, 1, 10000);
    fake->setDeratingMaxAmpere(2, 1, 20000);
    dbus::Tessard client;
    ASSERT_TRUE(testtools::pumpUntil([&] { return client.firstReadDone(); }));
    EXPECT_EQ(client.getNumberOfPowerBoards(), 2u);
    EXPECT_EQ(client.getDeratingMaxAmpere(2), std::nullopt) << "board 1 only until the count is taken";

    client.followBoards(2);
    ASSERT_TRUE(testtools::pumpUntil([&] { return client.getDeratingMaxAmpere(2).has_value(); }));
    EXPECT_EQ(client.getNumberPhases(0), 1u);  // board 0 reads board 1
    EXPECT_EQ(client.getNumberPhases(2), 3u);
    EXPECT_EQ(client.getDeratingMaxAmpere(0), 10000);
    EXPECT_EQ(client.getDeratingMaxAmpere(2), 20000);
    EXPECT_EQ(client.getDeratingMaxAmpere(3), std::nullopt);  // no such board
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "got DeratingMaxAmpere of PB: 2: 20000"));
    fake->setDeratingMaxAmpere(2, 1, 16000);
    EXPECT_TRUE(testtools::pumpUntil([&] { return client.getDeratingMaxAmpere(2) == 16000; }));

    // A value tessard does not give is none, never a default, and asked for
    // again until it is given.
    fake->clearProperty(FakeTessard::connectorPath(2, 1), FakeTessard::connectorInterface, "NumberPhases");
    fake->restart();
    ASSERT_TRUE(testtools::pumpUntil([&] { return client.ownerGeneration() == 1u; }));
    ASSERT_TRUE(testtools::pumpUntil([&] { return client.getDeratingMaxAmpere(2).has_value(); }));
    EXPECT_EQ(client.getNumberPhases(2), std::nullopt);
    fake->setNumberPhases(2, 1, 1);
    EXPECT_TRUE(testtools::pumpUntil([&] { return client.getNumberPhases(2) == 1u; }));

    fake->setProperty(FakeTessard::rootPath, FakeTessard::managerInfoInterface, "NumberOfPowerBoards",
                      Glib::Variant<guint32>::create(4000000000u), false);
    fake->restart();
    ASSERT_TRUE(testtools::pumpUntil([&] { return client.ownerGeneration() == 2u; }));
    EXPECT_TRUE(testtools::pumpUntil([&] { return client.getNumberOfPowerBoards() == dbus::Tessard::maxPowerBoards; }));
}

// A tessard that owns its name and answers nothing (its main loop hangs):
// the client's reads end at their time-out, nothing waits on the loop that
// reads, and the values are read once tessard answers again.
TEST_F(TessardClientTest, ReadsATessardThatHangsOnceItAnswers)
{
    testtools::FakeService tessard(bus.address(), FakeTessard::name);
    const std::string connector = FakeTessard::connectorPath(1, 1);
    tessard.serve(FakeTessard::rootPath, "<node><interface name='com.kovanta.Info1.Manager.PowerBoard'>"
                                         "<property name='NumberOfPowerBoards' type='u' access='read'/>"
                                         "</interface></node>");
    tessard.serve(connector, "<node><interface name='com.kovanta.PowerBoardManager2.Connector'>"
                             "<property name='ActualVoltage' type='ai' access='read'/>"
                             "<property name='NumberPhases' type='u' access='read'/>"
                             "<property name='DeratingMaxAmpere' type='i' access='read'/>"
                             "</interface></node>");
    tessard.setProperty(FakeTessard::rootPath, FakeTessard::managerInfoInterface, "NumberOfPowerBoards",
                        Glib::Variant<guint32>::create(1), false);
    tessard.setProperty(connector, FakeTessard::connectorInterface, "ActualVoltage",
                        Glib::Variant<std::vector<gint32>>::create({229000, 229000, 229000}), false);
    tessard.setProperty(connector, FakeTessard::connectorInterface, "NumberPhases", Glib::Variant<guint32>::create(3),
                        false);
    tessard.setProperty(connector, FakeTessard::connectorInterface, "DeratingMaxAmpere",
                        Glib::Variant<gint32>::create(16000), false);
    tessard.ownName();
    testtools::HeldService hung(tessard);

    dbus::TessardSettings settings;
    settings.reads.timeout = std::chrono::milliseconds(200);
    settings.reads.retry = {std::chrono::milliseconds(20), std::chrono::milliseconds(80)};
    dbus::Tessard client(settings);
    bool loopRan = false;
    Glib::signal_timeout().connect_once([&] { loopRan = true; }, 50);
    ASSERT_TRUE(testtools::pumpUntil([&] { return client.firstReadDone(); }));
    EXPECT_TRUE(loopRan);
    EXPECT_FALSE(client.knownAbsent()) << "it owns its name";
    EXPECT_EQ(client.readNumberOfPowerBoards(), std::nullopt);
    EXPECT_EQ(client.readActualVoltage(), std::nullopt);
    EXPECT_EQ(client.getDeratingMaxAmpere(1), std::nullopt);
    const auto warnings = journal.messages(LOG_WARNING);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& line) {
        return line.rfind("Reading tessard (" + tessard.uniqueName() + ") of OBJ: ", 0) == 0;
    })) << ::testing::PrintToString(warnings);

    hung.release();
    ASSERT_TRUE(testtools::pumpUntil([&] { return client.getDeratingMaxAmpere(1).has_value(); }, 10s));
    EXPECT_EQ(client.getDeratingMaxAmpere(1), 16000);
    EXPECT_EQ(client.getNumberPhases(1), 3u);
    EXPECT_EQ(client.readActualVoltage(), 229);
    EXPECT_EQ(client.readNumberOfPowerBoards(), 1u);
    EXPECT_EQ(client.ownerGeneration(), 0u) << "the same owner";
}

TEST_F(TessardClientTest, SendsTheLimitationToTheBoardOrTheContainer)
{
    startTessard({1, 1});
    dbus::Tessard client(withoutFollower());

    EXPECT_TRUE(client.updateChargingLimitations(2, ChargingRateUnit::Current, 16000, 3));
    EXPECT_TRUE(client.updateChargingLimitations(1, ChargingRateUnit::Power, 16000, 3));
    EXPECT_TRUE(client.updateChargingLimitations(0, static_cast<ChargingRateUnit>(7), 6000, 3));
    EXPECT_TRUE(client.removeChargingLimitations(0));

    const auto calls = fake->limitationCalls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].board, 2u);
    EXPECT_EQ(calls[0].parameters.print(true).raw(),
              "({'currentLimit': <16000>, 'numberPhases': <uint32 3>},)");
    EXPECT_EQ(calls[1].board, 1u);
    EXPECT_EQ(calls[1].powerLimit_mW, 16000);
    EXPECT_EQ(calls[1].numberPhases, 3u);
    EXPECT_EQ(calls[2].board, 0u);
    EXPECT_EQ(calls[2].currentLimit_mA, 6000);
    EXPECT_EQ(calls[3].board, 0u);
    EXPECT_TRUE(calls[3].remove);
    EXPECT_EQ(calls[3].parameters.get_type_string(), "()");
    EXPECT_FALSE(fake->limitation(0));
    EXPECT_EQ(fake->limitation(2)->currentLimit_mA, 16000);
}

TEST_F(TessardClientTest, ARefusedCallReturnsFalseAndARepeatedFailureIsLoggedOnceAMinute)
{
    startTessard({1, 1});
    auto now = std::chrono::steady_clock::now();
    dbus::TessardSettings settings = withoutFollower();
    settings.steadyNow = [&] { return now; };
    dbus::Tessard client(settings);

    EXPECT_FALSE(client.updateChargingLimitations(1, ChargingRateUnit::Current, 6000, 1));
    const auto errors = journal.messages(LOG_ERR);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Caught exception while updating charging limitations:");
    EXPECT_NE(errors[1].find("Number of used phases must be 3."), std::string::npos) << errors[1];

    for (int i = 0; i < 5; ++i) {  // for 50 s
        now += std::chrono::seconds(10);
        EXPECT_FALSE(client.updateChargingLimitations(1, ChargingRateUnit::Current, 6000, 1));
    }
    EXPECT_EQ(journal.messages(LOG_ERR).size(), 2u);
    fake->refuse("RemoveChargingLimitations", "org.freedesktop.DBus.Error.Failed", "board busy");
    EXPECT_FALSE(client.removeChargingLimitations(1));  // another call: logged at once
    EXPECT_EQ(journal.messages(LOG_ERR).size(), 4u);
    EXPECT_EQ(journal.messages(LOG_ERR)[2], "Caught exception while removing charging limitations:");

    now += std::chrono::seconds(10);  // a minute after the first line
    EXPECT_FALSE(client.updateChargingLimitations(1, ChargingRateUnit::Current, 6000, 1));
    EXPECT_EQ(journal.messages(LOG_ERR).size(), 6u);

    fake->leave();  // no owner at all: a failure too, not an exception
    EXPECT_FALSE(client.updateChargingLimitations(2, ChargingRateUnit::Current, 6000, 3));
}

TEST_F(TessardClientTest, AnnouncesAnUpdateOnceAndNotEachRetryOfARefusedOne)
{
    startTessard({1, 1});
    dbus::Tessard client(withoutFollower());
    const auto announcements = [&] {
        const auto lines = journal.messages(LOG_INFO);
        return std::count(lines.begin(), lines.end(), "updateChargingLimitations ...");
    };

    // The evaluation retries a refused limitation every second.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(client.updateChargingLimitations(1, ChargingRateUnit::Current, 6000, 1));
    EXPECT_EQ(announcements(), 1);
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "updateChargingLimitations ..."));

    // Once taken, the next update is announced again; so is another board's.
    EXPECT_TRUE(client.updateChargingLimitations(1, ChargingRateUnit::Current, 6000, 3));
    EXPECT_TRUE(client.updateChargingLimitations(1, ChargingRateUnit::Current, 8000, 3));
    EXPECT_FALSE(client.updateChargingLimitations(2, ChargingRateUnit::Current, 6000, 1));
    EXPECT_EQ(announcements(), 3);
}

// A tessard that takes the limitation calls and answers them only much later
// (a hung main loop) while the evaluation's decision goes 10 A -> none ->
// 10 A, each tried again and again: every try fails at the call's time-out,
// as before; a try joins the call at the bus only while it is the newest,
// so tessard gets the three calls in the order decided, however often the
// evaluation tries, and ends with the last one once it answers. No try
// returns true before tessard has carried everything before it out.
TEST_F(TessardClientTest, CarriesOutTheLimitationsInTheOrderDecidedWhileTessardHangs)
{
    startTessard({1});
    fake->neverAnswer("UpdateChargingLimitations");
    fake->neverAnswer("RemoveChargingLimitations");
    dbus::TessardSettings settings = withoutFollower();
    settings.callTimeout_ms = 20;
    dbus::Tessard client(settings);
    for (const bool limited : {true, false, true})
        for (int attempt = 0; attempt < 10; ++attempt)
            EXPECT_FALSE(limited ? client.updateChargingLimitations(1, ChargingRateUnit::Current, 10000, 3)
                                 : client.removeChargingLimitations(1));
    EXPECT_TRUE(journal.contains(LOG_ERR, "Timeout was reached"));
    ASSERT_TRUE(fake->waitForCalls("", 3));
    const auto held = fake->calls("");
    ASSERT_EQ(held.size(), 3u) << "sent beside a call at the bus that is the same";
    EXPECT_EQ(held[0].method, "UpdateChargingLimitations");
    EXPECT_EQ(held[1].method, "RemoveChargingLimitations");
    EXPECT_EQ(held[2].method, "UpdateChargingLimitations");

    fake->answerNormally("UpdateChargingLimitations");
    fake->answerNormally("RemoveChargingLimitations");
    fake->answerHeldCalls();
    ASSERT_TRUE(fake->limitation(1).has_value());
    EXPECT_EQ(fake->limitation(1)->currentLimit_mA, 10000);
    // Done once everything before it is: asked through the same lane by a
    // client that waits as long as lumend does, since 20 ms is no bound for
    // an answer on a loaded machine.
    dbus::Tessard patient(withoutFollower());
    EXPECT_TRUE(patient.updateChargingLimitations(1, ChargingRateUnit::Current, 10000, 3));
}

TEST_F(TessardClientTest, EveryOwnerOfTessardsNameAfterTheFirstChangesTheGeneration)
{
    for (const bool onBusAtStart : {true, false}) {
        SCOPED_TRACE(onBusAtStart ? "tessard on the bus at the start" : "tessard comes later");
        fake.reset();
        startTessard({1});
        if (!onBusAtStart)
            fake->leave();
        dbus::Tessard client;
        // A follower made after the client's reports after it.
        std::optional<framework::dbus::NameOwner> seen;
        framework::dbus::NameOwnerFollower probe(FakeTessard::name,
                                                 [&](const framework::dbus::NameOwner& name) { seen = name; });
        ASSERT_TRUE(testtools::pumpUntil([&] { return seen.has_value(); }));
        EXPECT_EQ(client.ownerGeneration(), 0u) << "what holds when the client is made";
        EXPECT_EQ(client.knownAbsent(), !onBusAtStart);

        std::uint64_t generation = 0;
        if (!onBusAtStart) {
            fake->join();  // the first tessard, after lumend
            ASSERT_TRUE(testtools::pumpUntil([&] { return client.ownerGeneration() == 1u; }));
            EXPECT_FALSE(client.knownAbsent());
            generation = 1;
        }
        fake->restart();
        ASSERT_TRUE(testtools::pumpUntil([&] { return client.ownerGeneration() == generation + 1; }));
        EXPECT_FALSE(client.knownAbsent());
        // Gone: nothing to send to until the next owner comes.
        fake->leave();
        ASSERT_TRUE(testtools::pumpUntil([&] { return seen->owner.empty(); }));
        EXPECT_EQ(client.ownerGeneration(), generation + 1);
        EXPECT_TRUE(client.knownAbsent());
        EXPECT_TRUE(journal.contains(LOG_INFO, "tessard is not on the bus: the limitations wait for it"));
        fake->join();
        ASSERT_TRUE(testtools::pumpUntil([&] { return client.ownerGeneration() == generation + 2; }));
        EXPECT_FALSE(client.knownAbsent());
    }
}

}  // namespace
