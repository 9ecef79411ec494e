#include "PeerTestSupport.hpp"

#include <peers/FakeTessard.hpp>

#include "Deadline.hpp"
#include "Window.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <set>

using testtools::FakeTessard;
using testtools::FakeTessardOptions;
using namespace peertest;
using namespace std::chrono_literals;

TEST(FakeTessard, PublishesTessardsPropertiesToAProxyAndAnnouncesChanges)
{
    testtools::PrivateBus bus;
    FakeTessardOptions options;
    options.connectorsPerBoard = {1, 2};
    FakeTessard tessard(bus.address(), options);

    auto manager = proxy(FakeTessard::name, FakeTessard::rootPath, FakeTessard::managerInfoInterface);
    EXPECT_EQ(cached<guint32>(manager, "NumberOfPowerBoards"), 2u);
    auto board2 = proxy(FakeTessard::name, FakeTessard::boardPath(2), FakeTessard::boardInfoInterface);
    EXPECT_EQ(cached<guint32>(board2, "NumberOfConnectors"), 2u);
    auto container = proxy(FakeTessard::name, FakeTessard::boardPath(0), FakeTessard::powerBoardInterface);
    EXPECT_EQ(cached<gint32>(container, "CombinedStaticCurrentLimit"), 32000);

    auto connector = proxy(FakeTessard::name, FakeTessard::connectorPath(2, 2), FakeTessard::connectorInterface);
    EXPECT_EQ(cached<std::vector<gint32>>(connector, "ActualVoltage"), (std::vector<gint32>{230000, 230000, 230000}));
    EXPECT_EQ(cached<gint64>(connector, "TotalCharge"), 0);

    // tessard announces no change of CombinedStaticCurrentLimit nor of the
    // counters: a proxy keeps its old value, a read gets the new one.
    tessard.setCombinedStaticCurrentLimit(16000);
    tessard.setConnectorProperties(2, 2, {{"PlugCycleCounter", u32(5)}});
    tessard.setActualVoltage(2, 2, {0, 229000, 231000});
    tessard.setActualCurrent(2, 2, {6000, 6000, 6000});
    ASSERT_TRUE(testtools::pumpUntil(
        [&] { return cached<std::vector<gint32>>(connector, "ActualCurrent") == std::vector<gint32>{6000, 6000, 6000}; }));
    EXPECT_EQ(cached<std::vector<gint32>>(connector, "ActualVoltage"), (std::vector<gint32>{0, 229000, 231000}));
    EXPECT_EQ(cached<gint32>(container, "CombinedStaticCurrentLimit"), 32000);
    EXPECT_EQ(cached<guint32>(connector, "PlugCycleCounter"), 0u);
    auto limit = testtools::getProperty(bus.connect(), FakeTessard::name, FakeTessard::boardPath(0),
                                        FakeTessard::powerBoardInterface, "CombinedStaticCurrentLimit");
    ASSERT_TRUE(limit.ok) << limit.errorMessage;
    EXPECT_EQ(limit.reply.print(false), "(<16000>,)");

    // The descriptions are tessard's own: members the fake never sets are
    // declared all the same, and a value of another type is refused.
    auto introspection = bus.busctl({"introspect", "--xml-interface", FakeTessard::name,
                                     FakeTessard::connectorPath(1, 1)});
    EXPECT_NE(introspection.out.find("<property type=\"t\" name=\"ChargeTime\""), std::string::npos)
        << introspection.out;
    EXPECT_NE(introspection.out.find("<method name=\"Unlock\""), std::string::npos);
    EXPECT_THROW(tessard.setConnectorProperties(1, 1, {{"ChargerState", Glib::Variant<gint32>::create(2)}}),
                 std::invalid_argument);
    EXPECT_THROW(tessard.setConnectorProperties(1, 1, {{"NoSuchProperty", Glib::Variant<guint32>::create(2)}}),
                 std::invalid_argument);
}

TEST(FakeTessard, ChecksLimitationsAsTessardDoes)
{
    testtools::PrivateBus bus;
    FakeTessardOptions options;
    options.connectorsPerBoard = {1, 1};
    FakeTessard tessard(bus.address(), options);
    auto client = bus.connect();

    struct Case {
        const char* what;
        unsigned board;
        Dictionary infos;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {"current on board 2", 2, {{"currentLimit", i32(16000)}, {"numberPhases", u32(3)}}, nullptr},
        {"power on the container", 0, {{"powerLimit", i32(11000000)}}, nullptr},
        {"both limits", 1, {{"currentLimit", i32(6000)}, {"powerLimit", i32(6000)}},
         "Found both, power and current limit! Only one allowed at a time."},
        {"no limit", 1, {}, "No limit given. Neither power nor current. Exactly one is needed."},
        {"one phase", 1, {{"currentLimit", i32(6000)}, {"numberPhases", u32(1)}}, "Number of used phases must be 3."},
        {"phases as i", 1, {{"currentLimit", i32(6000)}, {"numberPhases", i32(3)}}, "std::bad_cast"},
        {"limit as u", 1, {{"currentLimit", u32(6000)}}, "std::bad_cast"},
        {"negative limit", 1, {{"currentLimit", i32(-1)}}, "A limit must not be negative."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = testtools::callMethod(client, FakeTessard::name, FakeTessard::boardPath(c.board),
                                            FakeTessard::powerBoardInterface, "UpdateChargingLimitations",
                                            tuple(dictionary(c.infos)));
        EXPECT_EQ(result.ok, c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(result.errorName, "org.freedesktop.DBus.Error.Failed");
            EXPECT_EQ(result.errorMessage, c.error);
        }
    }
    ASSERT_EQ(tessard.limitationCalls().size(), std::size(cases));
    EXPECT_EQ(tessard.limitationCalls()[0].board, 2u);
    EXPECT_EQ(tessard.limitationCalls()[0].currentLimit_mA, 16000);
    EXPECT_EQ(tessard.limitationCalls()[1].board, 0u);
    EXPECT_EQ(tessard.limitationCalls()[1].powerLimit_mW, 11000000);
    EXPECT_EQ(tessard.limitation(2)->currentLimit_mA, 16000);
    EXPECT_EQ(tessard.limitation(0)->powerLimit_mW, 11000000);
    EXPECT_FALSE(tessard.limitation(1).has_value());  // every call to board 1 was refused

    auto removed = testtools::callMethod(client, FakeTessard::name, FakeTessard::boardPath(2),
                                         FakeTessard::powerBoardInterface, "RemoveChargingLimitations");
    EXPECT_TRUE(removed.ok) << removed.errorMessage;
    EXPECT_FALSE(tessard.limitation(2).has_value());
    EXPECT_TRUE(tessard.limitationCalls().back().remove);
}

TEST(FakeTessard, RefusesDelaysAndHoldsCallsOnDemand)
{
    testtools::PrivateBus bus;
    FakeTessard tessard(bus.address());
    auto client = bus.connect();
    auto update = [&](gint32 mA, int timeout_ms = 5000) {
        return testtools::callMethod(client, FakeTessard::name, FakeTessard::boardPath(1),
                                     FakeTessard::powerBoardInterface, "UpdateChargingLimitations",
                                     tuple(dictionary({{"currentLimit", i32(mA)}})), timeout_ms);
    };

    tessard.refuse("UpdateChargingLimitations", "com.kovanta.Error.Busy", "board busy", 1);
    auto refused = update(10000);
    EXPECT_EQ(refused.errorName, "com.kovanta.Error.Busy");
    EXPECT_EQ(refused.errorMessage, "board busy");
    EXPECT_FALSE(tessard.limitation(1).has_value());
    EXPECT_TRUE(update(11000).ok);  // the refusal was for one call
    EXPECT_EQ(tessard.limitation(1)->currentLimit_mA, 11000);

    // A delayed answer leaves the fake free for other calls meanwhile. What
    // the test looks at before the answer must fall inside the delay, which
    // a loaded machine may overrun: the delay grows until it held.
    const bool held = testtools::inGrowingWindows(1s, 8s, [&](std::chrono::seconds delay) {
        const std::size_t before = tessard.limitationCalls().size();
        tessard.delay("UpdateChargingLimitations", delay, 1);
        const auto asked = std::chrono::steady_clock::now();
        auto answered = std::make_shared<bool>(false);
        client->call(FakeTessard::boardPath(1), FakeTessard::powerBoardInterface, "UpdateChargingLimitations",
                     tuple(dictionary({{"currentLimit", i32(12000)}})),
                     [client, answered](const Glib::RefPtr<Gio::AsyncResult>& result) {
                         client->call_finish(result);
                         *answered = true;
                     },
                     FakeTessard::name);
        const bool received = tessard.waitForLimitationCalls(before + 1);
        const auto voltage = testtools::getProperty(client, FakeTessard::name, FakeTessard::connectorPath(1, 1),
                                                    FakeTessard::connectorInterface, "ActualVoltage");
        const bool answeredMeanwhile = *answered;
        const auto limitMeanwhile = tessard.limitation(1)->currentLimit_mA;
        const bool inside = std::chrono::steady_clock::now() < asked + delay;
        EXPECT_TRUE(testtools::pumpUntil([&] { return *answered; }, testtools::outlasting(delay)));
        if (!inside) {
            EXPECT_TRUE(update(11000).ok);
            return false;
        }
        EXPECT_TRUE(received);
        EXPECT_TRUE(voltage.ok);
        EXPECT_FALSE(answeredMeanwhile);
        EXPECT_EQ(limitMeanwhile, 11000);  // applied when the answer goes out
        EXPECT_EQ(tessard.limitation(1)->currentLimit_mA, 12000);
        return true;
    });
    ASSERT_TRUE(held);

    // A call that is never answered times out at the caller; answering the
    // held call later applies it. On a loaded machine the caller may give up
    // before the fake has the call: it is held all the same, a moment later.
    const std::size_t callsBefore = tessard.limitationCalls().size();
    tessard.neverAnswer("UpdateChargingLimitations", 1);
    auto silent = update(13000, 300);
    EXPECT_FALSE(silent.ok);
    ASSERT_TRUE(tessard.waitForLimitationCalls(callsBefore + 1));
    EXPECT_EQ(tessard.limitation(1)->currentLimit_mA, 12000);
    EXPECT_EQ(tessard.answerHeldCalls(), 1u);
    EXPECT_EQ(tessard.limitation(1)->currentLimit_mA, 13000);
}

TEST(FakeTessard, LeavesTheBusAndComesBackUnderANewOwner)
{
    testtools::PrivateBus bus;
    FakeTessard tessard(bus.address());
    ASSERT_TRUE(bus.waitForOwner(FakeTessard::name));
    const std::string firstOwner = tessard.uniqueName();
    auto connector = proxy(FakeTessard::name, FakeTessard::connectorPath(1, 1), FakeTessard::connectorInterface);
    ASSERT_TRUE(connector->get_cached_property_names().size() > 0);

    tessard.leave();
    EXPECT_FALSE(tessard.onBus());
    ASSERT_TRUE(bus.waitForNoOwner(FakeTessard::name));
    ASSERT_TRUE(testtools::pumpUntil([&] { return connector->get_cached_property_names().empty(); }));
    tessard.setActualCurrent(1, 1, {7000, 7000, 7000});  // kept for the return

    tessard.join();
    ASSERT_TRUE(bus.waitForOwner(FakeTessard::name, std::chrono::seconds(5), firstOwner));
    EXPECT_NE(tessard.uniqueName(), firstOwner);
    // The proxy made before the absence reloads its cache by itself.
    ASSERT_TRUE(testtools::pumpUntil(
        [&] { return cached<std::vector<gint32>>(connector, "ActualCurrent") == std::vector<gint32>{7000, 7000, 7000}; }));
    EXPECT_EQ(cached<guint32>(connector, "NumberPhases"), 3u);
}

// As at tessard, the signal comes from an object that is not registered.
TEST(FakeTessard, SignalsLockedByErrorFromTheChargingPath)
{
    testtools::PrivateBus bus;
    FakeTessard tessard(bus.address());
    SignalLog signals(FakeTessard::name);
    tessard.emitLockedByError({7, 9});
    tessard.emitLockedByError({});
    ASSERT_TRUE(signals.waitFor(2));
    EXPECT_EQ(signals.seen,
              (std::vector<std::string>{
                  "/com/kovanta/charging com.kovanta.tessard.EvseStateObserver.UpdateChargerLockedByError ([7, 9],)",
                  "/com/kovanta/charging com.kovanta.tessard.EvseStateObserver.UpdateChargerLockedByError ([],)"}));
    const auto introspection = bus.busctl({"introspect", "--xml-interface", FakeTessard::name, FakeTessard::chargingPath});
    EXPECT_EQ(introspection.out.find("EvseStateObserver"), std::string::npos) << introspection.out;
}

// VehicleSession follows the readings as tessard's identity of the plug-in
// does: SHA-256 over "<boot>/<epoch>/<n>", n the count while a vehicle may
// be there and the count + 1 once the connector was read empty; a plug-in
// keeps the identity the connector awaited (the board counts it, tessard
// reads the count with it), a departure and a count that moves under a
// vehicle change it, a count that goes down starts a new series at the next
// reading (epochs 1, 2, ... here), which carries the identity of a vehicle
// read before and at it. A change comes in the PropertiesChanged of the
// PilotState that made it, or alone.
TEST(FakeTessard, MakesItsVehicleSessionAsTessardDoes)
{
    testtools::PrivateBus bus;
    FakeTessardOptions options;
    options.boot = "b";
    options.freshEpoch = [n = std::uint64_t(0)]() mutable { return ++n; };
    FakeTessard tessard(bus.address(), options);
    // The first 16 bytes of SHA-256("b/<epoch>/<n>").
    const std::string awaiting1 = "c07fe0cdc3ef7a41bf6967ebaa81b57e";
    const std::string counted2 = "318cd81ee173bfa8276c9484b0ef75a5";
    const std::string awaiting3 = "ce4c01f491bfe00b019392f01c6bfb0e";
    const std::string awaitingAfterReset = "ff16d78f6c319e8659f9c481be0a2194";  // epoch 1, n 2
    const std::string reset = "72390b4cf1ec90fd0f8b801f2c9db3a5";               // epoch 2, n 2
    EXPECT_EQ(FakeTessard::vehicleIdentity("b", 0, 1), awaiting1);
    EXPECT_EQ(tessard.vehicleSession(1, 1), awaiting1);

    const std::string changed = FakeTessard::connectorPath(1, 1) +
                                " org.freedesktop.DBus.Properties.PropertiesChanged "
                                "('com.kovanta.PowerBoardManager2.Connector', ";
    const auto pilot = [&](int state, const std::string& vehicle = {}) {
        return changed + "{'PilotState': <" + std::to_string(state) + ">" +
               (vehicle.empty() ? "" : ", 'VehicleSession': <'" + vehicle + "'>") + "}, [])";
    };
    const struct {
        const char* name;
        std::function<void()> step;
        std::string identity;
        std::string signal;
    } steps[] = {
        {"a plug-in", [&] { tessard.setPilotState(1, 1, 1); }, awaiting1, pilot(1)},
        {"it draws", [&] { tessard.setPilotState(1, 1, 2); }, awaiting1, pilot(2)},
        {"another car between two readings", [&] { tessard.setPlugCycles(1, 1, 2); }, counted2,
         changed + "{'VehicleSession': <'" + counted2 + "'>}, [])"},
        {"it leaves", [&] { tessard.setPilotState(1, 1, 0); }, awaiting3, pilot(0, awaiting3)},
        {"the next plug-in", [&] { tessard.setPilotState(1, 1, 1); }, awaiting3, pilot(1)},
        {"a reset board under the car, read right before and after",
         [&] {
             tessard.setPlugCycles(1, 1, 1);
             tessard.setPilotState(1, 1, 2);
         },
         awaiting3, pilot(2)},
        {"it leaves", [&] { tessard.setPilotState(1, 1, 0); }, awaitingAfterReset, pilot(0, awaitingAfterReset)},
        {"a reset board at the empty connector",
         [&] {
             tessard.setPlugCycles(1, 1, 0);
             tessard.setPilotState(1, 1, 0);
         },
         reset, pilot(0, reset)},
        {"no reading of the board", [&] { tessard.forgetBoard(1, 1); }, "",
         changed + "{'PilotState': <-1>, 'VehicleSession': <''>}, [])"},
        {"the board read again: one plug-in keeps the identity awaited", [&] { tessard.setPilotState(1, 1, 2); },
         reset, pilot(2, reset)},
    };
    SignalLog signals(FakeTessard::name);
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].name);
        steps[i].step();
        ASSERT_TRUE(signals.waitFor(i + 1));
        EXPECT_EQ(signals.seen.back(), steps[i].signal);
        EXPECT_EQ(tessard.vehicleSession(1, 1), steps[i].identity);
        auto read = testtools::getProperty(bus.connect(), FakeTessard::name, FakeTessard::connectorPath(1, 1),
                                           FakeTessard::connectorInterface, "VehicleSession");
        ASSERT_TRUE(read.ok) << read.errorMessage;
        EXPECT_EQ(read.reply.print(false), "(<'" + steps[i].identity + "'>,)");
    }
    // The identity is what the readings make it.
    EXPECT_THROW(tessard.setConnectorProperties(1, 1, {{"VehicleSession", Glib::Variant<Glib::ustring>::create("x")}}),
                 std::invalid_argument);
}

// By default a new count series takes a fresh random epoch, as tessard's
// does, not the next number: no identity of an earlier series comes back,
// nor one a test could take for the next series.
TEST(FakeTessard, ACountThatGoesDownTakesAFreshRandomEpoch)
{
    testtools::PrivateBus bus;
    FakeTessard tessard(bus.address());
    std::set<std::string> seen{tessard.vehicleSession(1, 1)};
    for (int reset = 0; reset < 3; ++reset) {
        tessard.setPlugCycles(1, 1, 5);
        EXPECT_TRUE(seen.insert(tessard.vehicleSession(1, 1)).second) << "count 5, reset " << reset;
        tessard.setPlugCycles(1, 1, 1);
        tessard.setPilotState(1, 1, 0);  // the reading that decides the count gone down
        EXPECT_TRUE(seen.insert(tessard.vehicleSession(1, 1)).second) << "count 1, reset " << reset;
    }
    for (std::uint64_t epoch = 1; epoch <= 3; ++epoch)
        for (std::uint64_t n : {2, 5})
            EXPECT_EQ(seen.count(FakeTessard::vehicleIdentity(FakeTessardOptions{}.boot, epoch, n)), 0u) << epoch;
}
