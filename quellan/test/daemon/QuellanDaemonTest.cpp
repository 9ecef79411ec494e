// The quellan program on a private bus with fake tessard and morvend, the
// meter simulator on 127.0.0.1, and fake lumend or the real lumend: start-up,
// the mode loop's passes, and load management from the meter to the
// station's limit.
#include "QuellanPeers.hpp"

#include "ChildProcess.hpp"
#include "dbus/ChargingProfile.hpp"
#include "DBusCall.hpp"
#include "FakeService.hpp"
#include "ServerTestSupport.hpp"

#include <meter/MeterSimulator.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>

namespace {

using namespace quellantest;
using metersim::Fault;
using metersim::MeterModel;
using metersim::MeterSimulator;
using Settings = std::map<Glib::ustring, Glib::VariantBase>;

Glib::VariantBase u32(guint32 value)
{
    return Glib::Variant<guint32>::create(value);
}
Glib::VariantBase text(const std::string& value)
{
    return Glib::Variant<Glib::ustring>::create(value);
}
Glib::VariantBase triple(guint32 l1, guint32 l2, guint32 l3)
{
    return Glib::Variant<std::vector<guint32>>::create({l1, l2, l3});
}

std::vector<std::string> linesOf(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::size_t occurrences(const std::string& output, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = output.find(part); at != std::string::npos; at = output.find(part, at + 1))
        ++count;
    return count;
}

// What the charging side makes of quellan's profiles: the current the
// station is limited to, and a lumend that goes away and comes back.
class Station {
public:
    virtual ~Station() = default;
    // The station's current limit in mA; none when nothing limits it.
    virtual std::optional<int32_t> limit_mA() const = 0;
    virtual void stopLumend() = 0;
    virtual void startLumend() = 0;
};

// Fake lumend: the profile that applies among those installed on the
// station object (the safe current's stack level 2 before load
// management's 1).
class FakeLumendStation : public Station {
public:
    explicit FakeLumendStation(testtools::FakeLumend& lumend) : lumend_(lumend) {}
    std::optional<int32_t> limit_mA() const override
    {
        std::optional<int32_t> limit;
        uint32_t level = 0;
        for (const auto& profile : lumend_.installedProfiles(0))
            if (!limit || profile.stackLevel > level) {
                limit = profile.periods.at(0).limit;
                level = profile.stackLevel;
            }
        return limit;
    }
    void stopLumend() override { lumend_.leave(); }
    void startLumend() override { lumend_.join(); }

private:
    testtools::FakeLumend& lumend_;
};

#ifdef LUMEND_EXECUTABLE
// The real lumend: the limitation it hands to (fake) tessard's station
// object. lumend is stopped and started again as a process (its profiles
// stay in its state directory).
class RealLumendStation : public Station {
public:
    RealLumendStation(testtools::PrivateBus& bus, testtools::FakeTessard& tessard) : bus_(bus), tessard_(tessard)
    {
        startLumend();
    }
    ~RealLumendStation() override
    {
        if (lumend_) {
            EXPECT_EQ(lumend_->stop(), 0) << lumend_->output();
        }
    }
    std::optional<int32_t> limit_mA() const override
    {
        const auto limitation = tessard_.limitation(0);
        if (!limitation)
            return std::nullopt;
        EXPECT_EQ(limitation->numberPhases, 3u);
        return limitation->currentLimit_mA;
    }
    void stopLumend() override
    {
        EXPECT_EQ(lumend_->stop(), 0) << lumend_->output();
        lumend_.reset();
    }
    void startLumend() override
    {
        lumend_ = bus_.startDaemon({LUMEND_EXECUTABLE}, {{"STATE_DIRECTORY", state_.path()},
                                                         {"LUMEND_LOG", "stderr"},
                                                         {"LUMEND_ENTRY_DEFINITION_FILE", LUMEND_ENTRY_DEFINITION}});
        ASSERT_TRUE(bus_.waitForOwner("com.kovanta.lumend", 10s)) << lumend_->output();
    }
    bool lumendRuns() const { return lumend_ != nullptr; }
    // The periods of lumend's composite schedule of the station for the next
    // minute as GDBus prints them ("[]" while no profile limits it), or the
    // error.
    std::string stationSchedule() const
    {
        const auto result = testtools::callMethod(
            bus_.connect(), "com.kovanta.lumend", "/com/kovanta/ChargingManagement1/PowerBoards",
            "com.kovanta.ChargingManagement1", "GetCompositeSchedule",
            Glib::VariantContainerBase::create_tuple({Glib::Variant<guint32>::create(60), Glib::Variant<Settings>::create({})}));
        if (!result.ok)
            return "error: " + result.errorMessage;
        Glib::VariantBase periods;
        result.reply.get_child(periods, 2);
        return periods.print().raw();
    }
    // What the running lumend logged (at debug: the profiles it loaded,
    // adds, removals).
    std::string lumendOutput() const { return lumend_ ? lumend_->output() : std::string(); }
    bool lumendLogs(std::string_view text, std::chrono::milliseconds timeout)
    {
        return lumend_ && lumend_->waitForOutput(text, timeout);
    }

private:
    testtools::PrivateBus& bus_;
    testtools::FakeTessard& tessard_;
    testtools::TempDirectory state_{"quellan-lumend"};
#endif
    std::unique_ptr<testtools::ChildProcess> lumend_;
};

// The daemon, its peers and its meter.
class QuellanDaemon : public ::testing::Test {
protected:
    QuellanDaemon() : tessard(bus.address()), morvend(bus.address()), meter(MeterModel::byName("SDM630"))
    {
        tessard.setActualCurrent(1, 1, {6000, 6000, 6000});
        meter.setCurrents(8.0, 8.0, 8.0);
    }

    void TearDown() override
    {
        if (!quellan)
            return;
        const auto outside = meterAddressesOutsideLoopback(linesOf(quellan->output()));
        EXPECT_TRUE(outside.empty()) << "quellan tried to reach a meter at " << outside.front();
    }

    // `environment` is added to (or replaces) the tests' own.
    void startQuellan(const std::map<std::string, std::string>& environment = {})
    {
        // The tests follow quellan by its debug records; its next pass
        // follows a change of mode after 100 ms instead of 2 s.
        std::map<std::string, std::string> variables{{"STATE_DIRECTORY", dir.path()},
                                                     {"QUELLAN_LOG", "stderr"},
                                                     {"WALLBOX_LOG_LEVEL", "debug"},
                                                     {"QUELLAN_PASS_PAUSE_MS", "100"}};
        for (const auto& [name, value] : environment)
            variables[name] = value;
        quellan = bus.startDaemon({QUELLAN_EXECUTABLE}, variables);
        ASSERT_TRUE(bus.waitForOwner("com.kovanta.quellan", 20s)) << quellan->output();
    }

    testtools::CallResult setConfiguration(const Settings& settings)
    {
        return testtools::callMethod(bus.connect(), "com.kovanta.quellan", "/com/kovanta/Hems1/ModBus",
                                     "com.kovanta.Config1", "SetConfiguration",
                                     Glib::VariantContainerBase::create_tuple(Glib::Variant<Settings>::create(settings)));
    }

    // Load management from the simulator, every interval 1 s, the
    // communication time-out 2 s; the mode applied last in the same call.
    void enterLoadManagement()
    {
        const auto result = setConfiguration({
            {"ExternalMeterIP", text("127.0.0.1")},
            {"ExternalMeterPort", u32(meter.port())},
            {"ModBusConnection", u32(2)},  // AUTO: no interface of its own
            {"CurrentLimitExternalMeter", triple(16, 16, 16)},
            {"DlmFreeBuffer", u32(10)},
            {"ExternalMeterPosition", u32(0)},
            {"DlmRecalculationInterval", u32(1)},
            {"RegisterRefreshInterval", u32(1)},
            {"ModBusCommunicationTimeOut", u32(2)},
            {"ModBusMode", u32(2)},
        });
        ASSERT_TRUE(result.ok) << result.errorMessage;
        ASSERT_TRUE(quellan->waitForOutput("Entering DLM mode", 10s)) << quellan->output();
    }

    // The scenario of an installation whose load the meter shows (quellan
    // in load management): the limit follows the meter, a silent meter
    // brings the safe current (also when lumend is away at that moment),
    // mode 0 removes everything.
    void followTheMeter(Station& station)
    {
        const auto limitBecomes = [&](int32_t limit_mA, std::chrono::milliseconds timeout) {
            const bool reached = eventually([&] { return station.limit_mA() == limit_mA; }, timeout);
            EXPECT_TRUE(reached) << "station limit " << station.limit_mA().value_or(-1) << " mA, not " << limit_mA
                                 << "\n" << quellan->output();
            return reached;
        };
        morvend.startTransaction(1, 1, 1700000000);
        if (!limitBecomes(12000, 15s))  // 16 A less 10 %: 14 A; 14 − 8 + 6
            return;
        meter.setCurrents(20.0, 20.0, 20.0);
        if (!limitBecomes(1000, 30s))  // the average reaches 20 A: overshoot 6 A, the charger's 6 A
            return;

        meter.setFault(Fault::Stall);
        if (!limitBecomes(6000, 15s))  // the safe current, 2 s after the first failed read
            return;
        EXPECT_NE(quellan->output().find("Peer seems dead. Apply Safe current"), std::string::npos);
        meter.setFault(Fault::None);
        if (!limitBecomes(1000, 15s))
            return;

        meter.setFault(Fault::Stall);
        ASSERT_TRUE(eventually([&] { return occurrences(quellan->output(), "Start monitoring the smart meter's life") == 2; },
                            15s));
        station.stopLumend();
        ASSERT_TRUE(eventually([&] { return quellan->output().find("Failed to add profile: ") != std::string::npos; },
                            15s))
            << quellan->output();
        station.startLumend();
        if (!limitBecomes(6000, 20s))  // the add is tried again until lumend takes it
            return;
        meter.setFault(Fault::None);
        if (!limitBecomes(1000, 15s))
            return;

        ASSERT_TRUE(setConfiguration({{"ModBusMode", u32(0)}}).ok);
        EXPECT_TRUE(eventually([&] { return !station.limit_mA(); }, 15s)) << "mode 0 removes quellan's profiles";
    }

    testtools::PrivateBus bus;
    testtools::FakeTessard tessard;
    testtools::FakeMorvend morvend;
    testtools::TempDirectory dir{"quellan-daemon"};
    MeterSimulator meter;
    std::unique_ptr<testtools::ChildProcess> quellan;
};

TEST(QuellanStartUp, WithoutAStateDirectoryItLogsTwoLinesAndEndsWithOne)
{
    ::unsetenv("STATE_DIRECTORY");
    testtools::TempDirectory dir("quellan-start");
    testtools::ChildProcess quellan({QUELLAN_EXECUTABLE},
                                    {{{"QUELLAN_LOG", "stderr"}}, dir.path("output"), -1});
    EXPECT_EQ(quellan.waitFor(10s), 1);
    EXPECT_EQ(quellan.output(), "<6>Quellan\n<3>STATE_DIRECTORY is not found!\n");
}

class QuellanWithFakeLumend : public QuellanDaemon {
protected:
    testtools::FakeLumend lumend{bus.address()};
};

TEST_F(QuellanWithFakeLumend, StartsInModeZeroRemovingALeftOverSafeCurrentAndStopsOnSigterm)
{
    const auto left = addTheSafeCurrentAtLumend(bus);
    ASSERT_TRUE(left.ok) << left.errorMessage;
    ASSERT_EQ(lumend.installedProfiles(0).size(), 1u);

    startQuellan();
    ASSERT_TRUE(eventually([&] { return lumend.installedProfiles(0).empty(); })) << quellan->output();
    EXPECT_TRUE(quellan->waitForOutput("No registers are created as HEMS is deactivated", 5s)) << quellan->output();
    EXPECT_EQ(quellan->stop(), 0) << quellan->output();
    EXPECT_NE(quellan->output().find("Quellan stopped"), std::string::npos);
    EXPECT_EQ(occurrences(quellan->output(), "Creating TcpSmartMeter connection"), 0u);
}

// The pause between passes comes from QUELLAN_PASS_PAUSE_MS (the tests'
// 100 ms); what is no number from 1 to 2000 leaves the device's 2 s.
TEST_F(QuellanWithFakeLumend, TakesThePassPauseFromItsEnvironmentOrKeepsTwoSeconds)
{
    const struct {
        const char* value;
        const char* logged;  // nothing: no line about the pause
    } cases[] = {
        {"100", "<6>QUELLAN_PASS_PAUSE_MS: 100 ms between two passes of the mode loop"},
        {"2000", "<6>QUELLAN_PASS_PAUSE_MS: 2000 ms between two passes of the mode loop"},
        {"", nullptr},
        {"0", "<4>QUELLAN_PASS_PAUSE_MS \"0\" is not a number from 1 to 2000: using 2000"},
        {"2001", "<4>QUELLAN_PASS_PAUSE_MS \"2001\" is not a number from 1 to 2000: using 2000"},
        {"-100", "<4>QUELLAN_PASS_PAUSE_MS \"-100\" is not a number from 1 to 2000: using 2000"},
        {"100ms", "<4>QUELLAN_PASS_PAUSE_MS \"100ms\" is not a number from 1 to 2000: using 2000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("QUELLAN_PASS_PAUSE_MS=") + c.value);
        startQuellan({{"QUELLAN_PASS_PAUSE_MS", c.value}});
        ASSERT_TRUE(quellan->waitForOutput("Entering HEMS mode", 5s)) << quellan->output();
        EXPECT_EQ(quellan->stop(), 0) << quellan->output();
        const std::string output = quellan->output();
        if (c.logged) {
            EXPECT_EQ(occurrences(output, c.logged), 1u) << output;
        }
        EXPECT_EQ(occurrences(output, "QUELLAN_PASS_PAUSE_MS"), c.logged ? 1u : 0u) << output;
    }
}

TEST_F(QuellanWithFakeLumend, AModeChangeEndsThePassAndTheNextOneRunsTheNewMode)
{
    startQuellan();
    ASSERT_TRUE(quellan->waitForOutput("Entering HEMS mode", 5s));
    const auto changed = std::chrono::steady_clock::now();
    enterLoadManagement();
    const auto took = std::chrono::steady_clock::now() - changed;
    // A figure, not a check: the pass ends at once and the next follows the pause.
    std::cout << "mode change to the DLM pass: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_NE(quellan->output().find("Remove every profile of quellan that may be left at lumend"), std::string::npos);

    ASSERT_TRUE(setConfiguration({{"ModBusMode", u32(0)}}).ok);
    ASSERT_TRUE(eventually([&] {
        for (const auto& call : lumend.profileCalls())
            if (call.method == "RemoveChargingProfiles" && call.queries.at(0).purpose() == 0u)
                return true;
        return false;
    })) << "mode 0 removes every profile of purpose 0";
    ASSERT_TRUE(eventually([&] { return occurrences(quellan->output(), "Entering HEMS mode") == 2; }, 5s))
        << quellan->output();
    EXPECT_EQ(quellan->stop(), 0) << quellan->output();
}

TEST_F(QuellanWithFakeLumend, StopsOnSigtermWhileTheMeterStallsOrTheNetworkIsAway)
{
    const struct {
        const char* situation;
        std::function<void()> enter;
        const char* reached;  // quellan's output once it is in the situation
    } cases[] = {
        {"HEMS mode waiting for its network",
         [&] { ASSERT_TRUE(setConfiguration({{"ModBusConnection", u32(1)}, {"ModBusMode", u32(1)}}).ok); },
         "Network is not available. Stop for 30 seconds."},
        // Last: TearDown checks the meter addresses of this run.
        {"load management with a stalled meter",
         [&] {
             meter.setFault(Fault::Stall);
             morvend.startTransaction(1, 1, 1700000000);
             enterLoadManagement();
         },
         "Reset modbus connection due to error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        startQuellan();
        c.enter();
        ASSERT_TRUE(quellan->waitForOutput(c.reached, 15s)) << quellan->output();
        EXPECT_EQ(quellan->stop(20s), 0) << quellan->output();
    }
}

TEST_F(QuellanWithFakeLumend, TheHemsFirstLifeSignRemovesTheSafeCurrentOfTheTimeWithoutNetwork)
{
    const auto safeCurrentInstalled = [&] {
        for (const auto& profile : lumend.installedProfiles(0))
            if (profile.id == 2)
                return true;
        return false;
    };
    startQuellan();
    // HEMS mode over WLAN, which this machine lacks: the server cannot start,
    // and the monitor standing in for it applies the safe current after 1 s.
    ASSERT_TRUE(setConfiguration({{"ModBusCommunicationTimeOut", u32(1)},
                                  {"ModBusConnection", u32(1)},
                                  {"ModBusMode", u32(1)}})
                    .ok);
    ASSERT_TRUE(eventually(safeCurrentInstalled, 15s)) << quellan->output();
    EXPECT_NE(quellan->output().find("Start fatalNetworkLifeMonitor"), std::string::npos);

    // The network is back; the HEMS's own time-out does not run out here.
    const uint16_t port = servertest::freePort();
    ASSERT_TRUE(setConfiguration({{"ModBusCommunicationTimeOut", u32(600)},
                                  {"ModBusPort", u32(port)},
                                  {"ModBusConnection", u32(2)}})
                    .ok);
    servertest::Client hems("127.0.0.1", port);
    ASSERT_TRUE(hems.connect(15s)) << quellan->output();
    EXPECT_TRUE(safeCurrentInstalled()) << "the server's start alone removes nothing";

    ASSERT_TRUE(hems.waitForSystemReady()) << quellan->output();
    ASSERT_EQ(modbus_write_register(hems.get(), 6000, 1), 1) << modbus_strerror(errno);
    EXPECT_TRUE(eventually([&] { return !safeCurrentInstalled(); }, 10s))
        << "a HEMS that gives life signs is not held at the safe current\n" << quellan->output();
    EXPECT_EQ(quellan->stop(), 0) << quellan->output();
}

// Mode 0 listens on the configured port, so an integrator sees at once that
// Modbus is switched off: every request is answered with code 2, and CB28
// shows until the mode changes.
TEST_F(QuellanWithFakeLumend, ModeZeroAnswersEveryRequestWithCodeTwoAndShowsCB28UntilTheModeChanges)
{
    const auto listing = [&] {
        const auto result = testtools::callMethod(bus.connect(), "com.kovanta.quellan", "/com/kovanta/Hems1/ModBus",
                                                  "com.kovanta.State2.Issues", "GetListing");
        return result.ok ? result.reply.print().raw() : "error: " + result.errorMessage;
    };
    startQuellan();
    const uint16_t port = servertest::freePort();
    ASSERT_TRUE(setConfiguration({{"ModBusConnection", u32(2)}, {"ModBusPort", u32(port)}}).ok);
    servertest::Client hems("127.0.0.1", port);
    ASSERT_TRUE(hems.connect(15s)) << quellan->output();
    uint16_t value = 0;
    EXPECT_EQ(modbus_read_input_registers(hems.get(), 1002, 1, &value), -1);
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_EQ(modbus_write_register(hems.get(), 6000, 1), -1);
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_NE(listing().find("'CB28'"), std::string::npos) << listing();

    ASSERT_TRUE(setConfiguration({{"ModBusMode", u32(1)}}).ok);
    EXPECT_TRUE(eventually([&] { return listing() == "([],)"; }, 10s)) << listing();
    EXPECT_EQ(quellan->stop(), 0) << quellan->output();
}

// Load management's limit would cap whatever a HEMS sets in mode 1 (the
// lower limit wins): leaving mode 2 takes it away.
TEST_F(QuellanWithFakeLumend, LeavingLoadManagementForHemsModeRemovesItsLimit)
{
    const auto limitInstalled = [&] {
        for (const auto& profile : lumend.installedProfiles(0))
            if (profile.id == 0)
                return true;
        return false;
    };
    startQuellan();
    enterLoadManagement();
    morvend.startTransaction(1, 1, 1700000000);
    ASSERT_TRUE(eventually(limitInstalled, 15s)) << quellan->output();

    // A pass of the mode loop that began while the keys of load management
    // were applied one after the other may have entered HEMS mode already:
    // counted from here.
    const auto enteredBefore = occurrences(quellan->output(), "Entering HEMS mode");
    ASSERT_TRUE(setConfiguration({{"ModBusMode", u32(1)}, {"ModBusPort", u32(servertest::freePort())}}).ok);
    EXPECT_TRUE(eventually([&] { return !limitInstalled(); }, 10s)) << quellan->output();
    ASSERT_TRUE(eventually([&] { return occurrences(quellan->output(), "Entering HEMS mode") > enteredBefore; }, 10s))
        << quellan->output();
    EXPECT_FALSE(limitInstalled());
    EXPECT_EQ(quellan->stop(), 0) << quellan->output();
}

// morvend restarted, its name owned before it gives its state: quellan
// cannot know that nothing charges, so load management runs and limits
// the station, as for a car that draws current meanwhile.
TEST_F(QuellanWithFakeLumend, LoadManagementRunsWhileMorvendsNameIsOwnedButGivesNoState)
{
    startQuellan();
    enterLoadManagement();
    ASSERT_TRUE(quellan->waitForOutput("Current activity (inactive) is correct", 10s)) << quellan->output();
    EXPECT_TRUE(lumend.installedProfiles(0).empty());

    const std::string notKnown = "morvend's TransactionStatus is not known yet: load management runs until it is";
    const auto saidBefore = occurrences(quellan->output(), notKnown);
    morvend.leave();
    testtools::FakeService silentMorvend(bus.address(), "com.kovanta.morvend");
    silentMorvend.ownName();
    EXPECT_TRUE(eventually(
        [&] {
            const auto installed = lumend.installedProfiles(0);
            return installed.size() == 1 && installed[0].id == 0 && installed[0].periods[0].limit == 12000;
        },
        15s))
        << quellan->output();  // 16 A less 10 %: 14 A; 14 − 8 + 6
    EXPECT_EQ(occurrences(quellan->output(), notKnown), saidBefore + 1) << quellan->output();
    EXPECT_EQ(quellan->output().find("DLM is anyway enabled"), std::string::npos) << "not known is no error";
    EXPECT_EQ(quellan->stop(), 0) << quellan->output();
}

TEST_F(QuellanWithFakeLumend, LoadManagementLimitsTheStationAsTheMeterSays)
{
    startQuellan();
    enterLoadManagement();
    FakeLumendStation station(lumend);
    followTheMeter(station);
    EXPECT_EQ(quellan->stop(), 0) << quellan->output();
}

#ifdef LUMEND_EXECUTABLE
// After a reboot quellan may start before lumend, which loads the profiles it
// kept (lumend's start waits for tessard, and tessard's for the board).
class QuellanBeforeLumend : public QuellanDaemon {
protected:
    // lumend keeps quellan's safe current (6 A) from before in its file and
    // is not running.
    void leaveTheSafeCurrentAtLumend()
    {
        if (!station.lumendRuns())
            station.startLumend();
        const auto left = addTheSafeCurrentAtLumend(bus);
        ASSERT_TRUE(left.ok) << left.errorMessage;
        ASSERT_TRUE(eventually([&] { return limitedTo6A(); }, 10s)) << station.stationSchedule();
        station.stopLumend();
    }
    // lumend starts with the safe current it kept, once quellan logged
    // `waiting` (its removal waits for lumend), and `then` after it when
    // given.
    void startLumend(const std::string& waiting, const std::string& then = {})
    {
        ASSERT_TRUE(eventually(
            [&] {
                const std::string output = quellan->output();
                const auto at = output.find(waiting);
                return at != std::string::npos && (then.empty() || output.find(then, at) != std::string::npos);
            },
            15s))
            << quellan->output();
        station.startLumend();
        ASSERT_TRUE(station.lumendLogs("Powerboard 0: ", 10s)) << "the profile it loaded\n" << station.lumendOutput();
    }
    bool limitedTo6A() const { return station.stationSchedule().find(", 6000, ") != std::string::npos; }
    // The station is back at the board's own limit.
    bool safeCurrentGone() const
    {
        const std::string schedule = station.stationSchedule();
        return schedule.rfind("error: ", 0) != 0 && schedule.find(", 6000, ") == std::string::npos;
    }

    RealLumendStation station{bus, tessard};
};

TEST_F(QuellanBeforeLumend, ASafeCurrentLeftAtLumendIsRemovedWhenLumendStarts)
{
    const struct {
        const char* mode;
        std::function<void()> enter;
        const char* waiting;  // quellan's output once the removal waits for lumend
        const char* then;     // and after it
    } cases[] = {
        {"mode 0", [] {}, "Removal of profiles 0, 1, 2 kept until lumend takes it", ""},
        // The safe current stays until the meter has answered, which it
        // does once charging is being prepared. The meter's monitor logs
        // its first life sign before it tries the removal, and the end of
        // that life sign once the removal it could not make waits.
        {"load management",
         [&] {
             enterLoadManagement();
             morvend.startTransaction(1, 1, 1700000000);
         },
         "Recognized peer alive", "Set life bit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        leaveTheSafeCurrentAtLumend();
        startQuellan();
        c.enter();
        startLumend(c.waiting, c.then);
        EXPECT_TRUE(eventually([&] { return safeCurrentGone(); }, 10s))
            << station.stationSchedule() << "\n" << station.lumendOutput() << "\n" << quellan->output();
        EXPECT_NE(station.lumendOutput().find("removing profile(PB: 0) 2"), std::string::npos);
        EXPECT_EQ(quellan->stop(), 0) << quellan->output();
    }
}

// The HEMS is silent, so the safe current applies again before lumend is
// there: the profile lumend kept stays until the HEMS's first life sign.
TEST_F(QuellanBeforeLumend, InHemsModeTheSafeCurrentStaysUntilTheHemsFirstLifeSign)
{
    leaveTheSafeCurrentAtLumend();
    startQuellan();
    const uint16_t port = servertest::freePort();
    ASSERT_TRUE(setConfiguration({{"ModBusCommunicationTimeOut", u32(1)},
                                  {"ModBusPort", u32(port)},
                                  {"ModBusConnection", u32(2)},
                                  {"ModBusMode", u32(1)}})
                    .ok);
    startLumend("The pending removal of profile 2 is dropped: quellan adds it again");
    // The monitor's add goes out again when lumend has a new owner.
    ASSERT_TRUE(station.lumendLogs("replacing existing profile", 15s)) << station.lumendOutput();
    EXPECT_EQ(station.lumendOutput().find("removing profile(PB: 0) 2"), std::string::npos) << station.lumendOutput();
    EXPECT_TRUE(limitedTo6A()) << station.stationSchedule();

    // The HEMS's own time-out does not run out again here.
    ASSERT_TRUE(setConfiguration({{"ModBusCommunicationTimeOut", u32(600)}}).ok);
    servertest::Client hems("127.0.0.1", port);
    ASSERT_TRUE(hems.connect(15s)) << quellan->output();
    ASSERT_TRUE(hems.waitForSystemReady()) << quellan->output();
    ASSERT_EQ(modbus_write_register(hems.get(), 6000, 1), 1) << modbus_strerror(errno);
    EXPECT_TRUE(eventually([&] { return safeCurrentGone(); }, 10s))
        << station.stationSchedule() << "\n" << station.lumendOutput() << "\n" << quellan->output();
    EXPECT_EQ(quellan->stop(), 0) << quellan->output();
}

TEST_F(QuellanDaemon, LoadManagementThroughTheRealLumendLimitsTheStationAsTheMeterSays)
{
    RealLumendStation station(bus, tessard);
    startQuellan();
    enterLoadManagement();
    followTheMeter(station);
    EXPECT_EQ(quellan->stop(), 0) << quellan->output();
}
#endif

}  // namespace
