// quellan and the real lumend restarting under each other, stopped (SIGTERM)
// or killed (SIGKILL) and started again with the same state directories,
// with fake tessard (to which lumend hands the station's limitation), fake
// morvend and the meter simulator on 127.0.0.1: afterwards lumend holds
// what quellan would hand it now.
#include "QuellanPeers.hpp"

#include "HeldFile.hpp"
#include "LumendProcess.hpp"
#include "QuellanProcess.hpp"
#include "ServerTestSupport.hpp"
#include "nmstate/ConfigDataBase.hpp"

#include <meter/MeterSimulator.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

namespace {

using namespace quellantest;
using lumend::test::LumendProcess;
using metersim::Fault;
using metersim::MeterModel;
using metersim::MeterSimulator;
using quellan::test::QuellanProcess;
using Ending = testtools::DaemonProcess::Ending;

const Ending endings[] = {Ending::Terminated, Ending::Killed};

Glib::VariantBase u32(guint32 value)
{
    return Glib::Variant<guint32>::create(value);
}

const char* nameOf(Ending how)
{
    return how == Ending::Terminated ? "SIGTERM" : "SIGKILL";
}

// Waits until `process` has logged a line with `text` more than `before`
// times (in its present run).
bool logsAgain(const testtools::DaemonProcess& process, const std::string& text, std::size_t before,
               std::chrono::milliseconds timeout = 10s)
{
    return eventually([&] { return process.countInOutput(text) > before; }, timeout);
}

std::string contentOf(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class QuellanRestarts : public ::testing::Test {
protected:
    QuellanRestarts()
        : tessard(bus.address()),
          morvend(bus.address()),
          meter(MeterModel::byName("SDM630")),
          lumend(bus, lumendState),
          quellan(bus, quellanState)
    {
        tessard.setActualCurrent(1, 1, {6000, 6000, 6000});
        meter.setCurrents(8.0, 8.0, 8.0);
        lumend.start();
        quellan.start();
    }

    void TearDown() override
    {
        std::vector<std::string> lines;
        std::istringstream in(quellan.output());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        const auto outside = meterAddressesOutsideLoopback(lines);
        EXPECT_TRUE(outside.empty()) << "quellan tried to reach a meter at " << outside.front();
    }

    // The current limit the charger (board 1) runs at from what lumend
    // handed tessard: tessard applies the station's limitation to the board
    // as well, the last call of the two winning; none while nothing limits
    // it.
    std::optional<int32_t> chargerLimit_mA() const
    {
        std::optional<int32_t> limit;
        for (const auto& call : tessard.limitationCalls())
            if (call.board <= 1)
                limit = call.remove ? std::nullopt : call.currentLimit_mA;
        return limit;
    }
    // Waits until the charger runs at `limit_mA` (none: no limit) after a
    // limitation call beyond the first `callsBefore`.
    bool chargerLimitBecomes(std::optional<int32_t> limit_mA, std::size_t callsBefore = 0,
                             std::chrono::milliseconds timeout = 15s) const
    {
        return eventually([&] {
            return tessard.limitationCalls().size() > callsBefore && chargerLimit_mA() == limit_mA;
        }, timeout);
    }
    std::string limitText() const
    {
        const auto limit = chargerLimit_mA();
        return "charger limit " + (limit ? std::to_string(*limit) + " mA" : std::string("none")) + "\nquellan:\n" +
               quellan.output() + "\nlumend:\n" + lumend.output();
    }

    // Load management from the simulator while charging runs: every
    // interval 1 s, the communication time-out `timeout_s`; the Modbus
    // server of a later mode 1 on a free port of every address. Waits for
    // load management's limit (16 A less 10 %: 14 A; 14 − 8 + 6 = 12 A).
    void runLoadManagement(unsigned timeout_s = 2)
    {
        const std::size_t calculated = quellan.countInOutput("Calculated dynamic EVSE limit: ");
        const auto result = quellan.configure({
            {"ExternalMeterIP", Glib::Variant<Glib::ustring>::create("127.0.0.1")},
            {"ExternalMeterPort", u32(meter.port())},
            {"ModBusConnection", u32(2)},
            {"ModBusPort", u32(hemsPort)},
            {"DlmRecalculationInterval", u32(1)},
            {"RegisterRefreshInterval", u32(1)},
            {"ModBusCommunicationTimeOut", u32(timeout_s)},
            {"ModBusMode", u32(2)},
        });
        ASSERT_TRUE(result.ok) << result.errorMessage;
        morvend.startTransaction(1, 1, 1700000000);
        morvend.setStatus(1, 1, 3);  // Charging
        ASSERT_TRUE(logsAgain(quellan, "Calculated dynamic EVSE limit: ", calculated, 15s)) << quellan.output();
        ASSERT_TRUE(chargerLimitBecomes(12000)) << limitText();
    }
    // The meter falls silent: the safe current (6 A) after the time-out.
    void silenceTheMeter()
    {
        meter.setFault(Fault::Refuse);
        ASSERT_TRUE(chargerLimitBecomes(6000)) << limitText();
    }
    // HEMS mode whose HEMS never gives a life sign: the safe current after
    // 1 s (a new server, through mode 0, whose monitor starts with it).
    void runHemsModeWithASilentHems()
    {
        ASSERT_TRUE(quellan.configure({{"ModBusMode", u32(0)}}).ok);
        ASSERT_TRUE(chargerLimitBecomes(std::nullopt)) << limitText();
        const auto result = quellan.configure({{"ModBusCommunicationTimeOut", u32(1)},
                                               {"ModBusConnection", u32(2)},
                                               {"ModBusPort", u32(hemsPort)},
                                               {"ModBusMode", u32(1)}});
        ASSERT_TRUE(result.ok) << result.errorMessage;
        ASSERT_TRUE(chargerLimitBecomes(6000)) << limitText();
    }
    // HEMS mode whose HEMS's silence does not bring the safe current while
    // the test runs.
    void enterHemsMode()
    {
        ASSERT_TRUE(quellan.configure({{"ModBusCommunicationTimeOut", u32(3600)}, {"ModBusMode", u32(1)}}).ok);
    }
    // `environment` is added to quellan's for the new run.
    void restartQuellan(Ending how, const std::map<std::string, std::string>& environment = {})
    {
        quellan.end(how);
        quellan.start(environment);
    }

    testtools::PrivateBus bus;
    testtools::FakeTessard tessard;
    testtools::FakeMorvend morvend;
    MeterSimulator meter;
    testtools::TempDirectory lumendState{"restart-lumend"};
    testtools::TempDirectory quellanState{"restart-quellan"};
    const uint16_t hemsPort = servertest::freePort();
    LumendProcess lumend;
    QuellanProcess quellan;
};

// Load management's limit left at lumend would cap the station in mode 1
// (under whatever the HEMS sets) or in mode 0 for good.
TEST_F(QuellanRestarts, LoadManagementsLimitGoesWhenQuellanComesBackInAnotherMode)
{
    // Mode 1 (the HEMS's time-out 3600 s) written to the database while
    // quellan is down, as a settings restore or a tool would.
    const auto writeHemsMode = [&] {
        nmstate::ConfigDataBase database(quellanState.path("modbus_nmstate.db"));
        database.setValue("CommunicationTimeout", "3600");
        database.setValue("Mode", "1");
    };
    const struct {
        const char* situation;
        bool devicePause;                      // quellan pauses 2 s between passes, as on a device
        std::function<void(Ending)> comeBack;  // ends quellan and starts it again
    } cases[] = {
        {"ended in the pause after the change to mode 1", true,
         [&](Ending how) {
             enterHemsMode();
             restartQuellan(how);
         }},
        {"mode 1 written to the database while quellan was down", false,
         [&](Ending how) {
             quellan.end(how);
             writeHemsMode();
             quellan.start();
         }},
        {"the database reset while quellan was down", false,
         [&](Ending how) {
             quellan.end(how);
             std::filesystem::remove(quellanState.path("modbus_nmstate.db"));
             quellan.start();
         }},
        {"mode 1 written and the record damaged while quellan was down", false,
         [&](Ending how) {
             quellan.end(how);
             writeHemsMode();
             quellanState.write("load_management_limit", "at lum");
             quellan.start();
         }},
    };
    for (const auto& c : cases) {
        for (const Ending how : endings) {
            SCOPED_TRACE(std::string(c.situation) + ", " + nameOf(how));
            // The end is to fall into the pause after the pass of mode 2: the
            // device's 2 s, not the tests' 100 ms.
            if (c.devicePause)
                restartQuellan(Ending::Terminated, {{"QUELLAN_PASS_PAUSE_MS", ""}});
            runLoadManagement();
            const std::size_t removals = lumend.countInOutput("removing profile(PB: 0) 0");
            c.comeBack(how);
            EXPECT_TRUE(chargerLimitBecomes(std::nullopt)) << limitText();
            EXPECT_TRUE(logsAgain(lumend, "removing profile(PB: 0) 0", removals)) << lumend.output();
            // quellan records the removal once lumend's answer is in, which
            // may come after lumend's log line.
            const auto record = quellanState.path("load_management_limit");
            EXPECT_TRUE(eventually([&] { return contentOf(record) == "none\n"; })) << contentOf(record);
        }
    }
}

// A removal that finds lumend restarting goes to lumend's next owner;
// before, it was tried once and the 12 A of load management or the 6 A of
// the safe current stayed at lumend for good.
TEST_F(QuellanRestarts, ARemovalWhileLumendRestartsReachesItsNextOwner)
{
    const struct {
        const char* situation;
        std::function<void()> limit;  // what quellan has handed lumend
        unsigned mode;                // set while lumend is down (1: the HEMS's time-out 3600 s)
    } cases[] = {
        {"load management left for mode 1", [&] { runLoadManagement(); }, 1},
        {"the safe current of a silent meter, mode 0",
         [&] {
             runLoadManagement();
             silenceTheMeter();
         },
         0},
    };
    for (const auto& c : cases) {
        for (const Ending how : endings) {
            SCOPED_TRACE(std::string(c.situation) + ", lumend " + nameOf(how));
            meter.setFault(Fault::None);
            c.limit();
            lumend.end(how);
            const std::size_t kept = quellan.countInOutput("kept until lumend takes it");
            const std::size_t sent = quellan.countInOutput("lumend has a new owner: sending the removal of ");
            ASSERT_TRUE(quellan.configure({{"ModBusCommunicationTimeOut", u32(3600)}, {"ModBusMode", u32(c.mode)}}).ok);
            ASSERT_TRUE(logsAgain(quellan, "kept until lumend takes it", kept)) << quellan.output();
            lumend.start();
            EXPECT_TRUE(logsAgain(quellan, "lumend has a new owner: sending the removal of ", sent)) << quellan.output();
            EXPECT_TRUE(chargerLimitBecomes(std::nullopt)) << limitText();
        }
    }
}

// lumend owns its name only once its profiles are loaded, so a removal it
// takes removes what it loaded: quellan's removal waits while lumend reads
// its file and is delivered afterwards.
TEST_F(QuellanRestarts, ARemovalCountsOnceLumendHasLoadedItsProfiles)
{
    runLoadManagement();
    lumend.end(Ending::Killed);
    const std::string profiles = contentOf(lumendState.path("profiles.json"));
    ASSERT_NE(profiles.find("\"chargingProfileId\""), std::string::npos) << profiles;
    testtools::HeldFile held(lumendState.path("profiles.json"));
    lumend.start({}, false);
    ASSERT_TRUE(held.opened()) << lumend.output();
    enterHemsMode();
    ASSERT_TRUE(quellan.waitForOutput("Removal of profile 0 kept until lumend takes it", 10s)) << quellan.output();

    held.release(profiles);
    ASSERT_TRUE(bus.waitForOwner(LumendProcess::busName, 10s)) << lumend.output();
    EXPECT_TRUE(quellan.waitForOutput("lumend took the removal of profile 0", 10s)) << quellan.output();
    EXPECT_TRUE(lumend.waitForOutput("removing profile(PB: 0) 0", 5s)) << lumend.output();
    EXPECT_TRUE(chargerLimitBecomes(std::nullopt)) << limitText();
}

// A lumend that comes back with its profiles keeps quellan's limit; one
// whose file could not be read gets it again from quellan (before, quellan
// logged "The limit is already set" and a back-end profile could lift the
// charger above load management's cap).
class LumendComesBack : public QuellanRestarts {
protected:
    // `limit` makes quellan hand lumend `limit_mA`; `added` is what the new
    // lumend logs when quellan adds it again.
    void expectLumendHoldsItAgain(const std::function<void()>& limit, int32_t limit_mA, const std::string& added)
    {
        for (const Ending how : endings) {
            for (const bool fileLost : {false, true}) {
                SCOPED_TRACE(std::string("lumend ") + nameOf(how) + (fileLost ? ", its file unreadable" : ""));
                meter.setFault(Fault::None);
                limit();
                lumend.end(how);
                if (fileLost)
                    std::ofstream(lumendState.path("profiles.json")) << "{ not json";
                const std::size_t callsBefore = tessard.limitationCalls().size();
                lumend.start();
                EXPECT_TRUE(chargerLimitBecomes(limit_mA, callsBefore)) << limitText();
                if (fileLost) {
                    EXPECT_TRUE(lumend.waitForOutput("Read Profile Json failed!", 5s)) << lumend.output();
                    EXPECT_TRUE(lumend.waitForOutput(added, 10s)) << lumend.output();
                }
            }
        }
    }
};

TEST_F(LumendComesBack, WithLoadManagementsLimitWhileCharging)
{
    expectLumendHoldsItAgain([&] { runLoadManagement(); }, 12000, "adding new profile 0");
}

TEST_F(LumendComesBack, WithLoadManagementsLimitAfterCharging)
{
    const auto chargingEnded = [&] {
        runLoadManagement();
        // Counted before the transaction ends: any wake of the engine after
        // its end (a late report of lumend's new owner, say) stops the loops
        // before the status follows.
        const std::size_t stopped = quellan.countInOutput("DLM loops are inactivated");
        morvend.stopTransaction(1, 1, 1700000100);
        morvend.setStatus(1, 1, 1);  // Available: the loops stop, the limit stays
        ASSERT_TRUE(logsAgain(quellan, "DLM loops are inactivated", stopped)) << quellan.output();
    };
    expectLumendHoldsItAgain(chargingEnded, 12000, "adding new profile 0");
}

TEST_F(LumendComesBack, WithTheSafeCurrentOfASilentMeter)
{
    const auto silentMeter = [&] {
        runLoadManagement();
        silenceTheMeter();
    };
    expectLumendHoldsItAgain(silentMeter, 6000, "adding new profile 2");
}

// A restart of quellan while the meter is silent (mode 2) or the HEMS
// (mode 1) keeps the safe current until the meter or the HEMS has answered;
// before, the restart removed it at once and the charger ran without it for
// the whole CommunicationTimeout.
TEST_F(QuellanRestarts, TheSafeCurrentStaysAfterARestartUntilThePeerAnswers)
{
    const struct {
        const char* situation;
        std::function<void()> enter;
        const char* reached;  // quellan's output once its first pass after the restart runs
        std::function<void()> answer;
        std::optional<int32_t> then_mA;
    } cases[] = {
        {"load management, the meter silent",
         [&] {
             runLoadManagement(1);
             silenceTheMeter();
         },
         "Reset modbus connection due to error: ", [&] { meter.setFault(Fault::None); }, 12000},
        {"HEMS mode, the HEMS silent", [&] { runHemsModeWithASilentHems(); }, "Entering HEMS mode",
         [&] {
             servertest::Client hems("127.0.0.1", hemsPort);
             ASSERT_TRUE(hems.connect(15s)) << quellan.output();
             // As a HEMS does: EvseState until the restarted quellan has
             // read that morvend is ready, then the life sign.
             ASSERT_TRUE(hems.waitForSystemReady()) << quellan.output();
             ASSERT_EQ(modbus_write_register(hems.get(), 6000, 1), 1) << modbus_strerror(errno);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        for (const Ending how : endings) {
            SCOPED_TRACE(std::string(c.situation) + ", quellan " + nameOf(how));
            c.enter();
            // The monitors after the restart would apply it again only after
            // this long: what holds the safe current is the restart's doing.
            ASSERT_TRUE(quellan.configure({{"ModBusCommunicationTimeOut", u32(3600)}}).ok);
            const std::size_t removalsBefore = lumend.countInOutput("removing profile(PB: 0) 2");
            restartQuellan(how);
            ASSERT_TRUE(quellan.waitForOutput(c.reached, 15s)) << quellan.output();
            EXPECT_EQ(lumend.countInOutput("removing profile(PB: 0) 2"), removalsBefore) << lumend.output();
            EXPECT_EQ(chargerLimit_mA(), 6000) << limitText();

            c.answer();
            EXPECT_TRUE(chargerLimitBecomes(c.then_mA)) << limitText();
            EXPECT_EQ(lumend.countInOutput("removing profile(PB: 0) 2"), removalsBefore + 1) << lumend.output();
        }
    }
}

}  // namespace
