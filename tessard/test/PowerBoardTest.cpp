// The PowerBoard on the power-board simulator: initialisation, the reports
// to the D-Bus side's callbacks and observers, limits, com-board flags,
// availability and reboot.

#include "PowerBoardOnSimulator.hpp"

#include <Deadline.hpp>
#include <Eventually.hpp>
#include <kex/Exceptions.hpp>

#include <syslog.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using Kovanta_ChargePlatform::ChargerState;
using Kovanta_ChargePlatform::ComBoardStatus;
using tessardtest::Lines;
using testtools::eventually;

namespace {

using PowerBoard = tessardtest::PowerBoardOnSimulator;

std::int32_t operatorCurrentLimit(PowerBoardManager::PowerBoard& board)
{
    const auto values = board.getConfiguration({"OperatorCurrentLimit"});
    const auto found = values.find("OperatorCurrentLimit");
    if (found == values.end())
        return -1;
    return Glib::VariantBase::cast_dynamic<Glib::Variant<gint32>>(found->second).get();
}

}  // namespace

TEST_F(PowerBoard, InitialisationBringsTheBoardIntoService)
{
    start();
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "KEX revision matches requirements."));
    EXPECT_TRUE(journal.contains(LOG_INFO, "EVSE is legacy EVSE: false"));
    EXPECT_FALSE(powerBoard->isLegacyEvse());
    EXPECT_TRUE(journal.contains(LOG_DEBUG, "Initializing component PowerBoard done"));
    // Polled by the streams; every status reaches the observers.
    const std::size_t polls = count("status_ext");
    EXPECT_TRUE(eventually([&] { return count("status_ext") >= polls + 3; }));
    EXPECT_TRUE(observer.waitForCalls(3));
    EXPECT_EQ(observedEvents().front(), "0/0 - -");
    // The operator current limit is seeded from the DIP switch (32 A).
    EXPECT_EQ(operatorCurrentLimit(*powerBoard), 32000);
    EXPECT_TRUE(powerBoard->getIssues().empty());
    // A fresh installation keeps the tolerances of its region (13 % / 18 %),
    // so the polls find nothing to complain about.
    EXPECT_EQ(simulator->state().positiveTolerance_dPct, 130u);
    EXPECT_EQ(simulator->state().negativeTolerance_dPct, 180u);
    for (const auto& error : journal.messages(LOG_ERR))
        EXPECT_EQ(error.find("Tolerance values are out of range"), std::string::npos) << error;
}

TEST_F(PowerBoard, AMissingListOfWarningsIsSaidOnceAtStart)
{
    std::filesystem::remove(directory.path("warnings/listOfWarnings.conf"));
    start();
    const std::size_t polls = count("status_ext");
    EXPECT_TRUE(eventually([&] { return count("status_ext") >= polls + 2; }));
    EXPECT_EQ(journal.count(directory.path("warnings") +
                                "/listOfWarnings.conf is missing: no fault code of the board counts as a warning, "
                                "every one is reported as an error",
                            LOG_WARNING),
              1u);
}

TEST_F(PowerBoard, InitialisationChecksTheRevisionAndTellsALegacyEvse)
{
    struct Case {
        const char* revision;
        const char* systemType;
        int priority;
        const char* message;
        bool legacy;
    };
    const Case cases[] = {
        {"02E", "HM", LOG_WARNING, "at least KEX revision \"02G\" required - detected revision \"02E\" may not be compatible.",
         false},
        {"0AE", "BS", LOG_WARNING, "KEX revision \"0AD\" only known - detected revision \"0AE\" may not be compatible.",
         true},
        {"02G", "BP", LOG_DEBUG, "KEX revision matches requirements.", true},
        {"0AD", "PU", LOG_DEBUG, "KEX revision matches requirements.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revision);
        powerBoard.reset();
        journal.clear();
        start([&](kexsim::BoardState& board) {
            board.revision = c.revision;
            board.systemType = c.systemType;
        });
        EXPECT_TRUE(journal.contains(c.priority, c.message));
        const auto warnings = journal.messages(LOG_WARNING);
        EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                [](const std::string& w) { return w.find("KEX revision") != std::string::npos; }),
                  c.priority == LOG_WARNING ? 1 : 0);
        EXPECT_TRUE(journal.contains(LOG_INFO, std::string("EVSE is legacy EVSE: ") + (c.legacy ? "true" : "false")));
        EXPECT_EQ(powerBoard->isLegacyEvse(), c.legacy);
    }
}

TEST_F(PowerBoard, TheOperatorCurrentLimitIsSeededFromTheDipSwitchOnlyWhenItHasNoValue)
{
    struct Case {
        const char* name;
        const char* file;  // tessard.conf; empty: none
        std::int32_t expected;
    };
    const Case cases[] = {
        {"no file", "", 16000},
        {"null value", R"([{"key": "OperatorCurrentLimit", "type": "i", "value": null}])", 16000},
        {"value kept", R"([{"key": "OperatorCurrentLimit", "type": "i", "value": 10000}])", 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        powerBoard.reset();
        std::filesystem::remove(directory.path("state/tessard.conf"));
        if (*c.file != '\0')
            directory.write("state/tessard.conf", c.file);
        start([](kexsim::BoardState& board) { board.dipSwitchCurrent_A = 16; });
        EXPECT_EQ(operatorCurrentLimit(*powerBoard), c.expected);
        EXPECT_EQ(powerBoard->getCombinedStaticCurrentLimit().value, c.expected);
    }
}

// A DIP switch below the supported maximum lowers the largest default limit
// the library accepts; the set-up used to send the supported maximum, which
// the library refused, and took that for a lost link.
TEST_F(PowerBoard, ADipSwitchBelowTheSupportedMaximumKeepsTheLinkAndTheSettingsApplied)
{
    directory.write("defaults/tessard.conf",
                    R"([{"key": "InstallationRegion", "type": "u", "value": 1},
                        {"key": "RandomisedDelay", "type": "u", "value": 600}])");
    start([](kexsim::BoardState& s) {
        s.dipSwitchCurrent_A = 16;
        s.maxCurrent_A = 32;
        s.randomisedDelayRange_s = 600;
    });
    EXPECT_EQ(simulator->state().defaultCurrentLimit_A, 16u);
    EXPECT_EQ(operatorCurrentLimit(*powerBoard), 16000);
    EXPECT_TRUE(powerBoard->getIssues().empty());
    const auto alerts = journal.messages(LOG_ALERT);
    EXPECT_TRUE(alerts.empty()) << alerts.front();

    // Later changes reach the board; a value the library refuses fails neither
    // the call nor the link.
    EXPECT_NO_THROW(powerBoard->setConfiguration({{"DimmingFactor", Glib::Variant<double>::create(50.0)},
                                                  {"RandomisedDelay", Glib::Variant<guint32>::create(3600)}}));
    EXPECT_EQ(simulator->state().dimFactor_pct, 50u);
    EXPECT_TRUE(journal.contains(LOG_ERR, "Configuration not applied to the PowerBoard: value (3600) is out of range (0-1800)"));
    const std::size_t polls = count("getcfg_ext");
    EXPECT_TRUE(eventually([&] { return count("getcfg_ext") >= polls + 2; }));
    EXPECT_TRUE(journal.contains(LOG_ERR, "Setting randomised delay refused, configuration not applied: value (3600) is out of range (0-1800)"));
    EXPECT_TRUE(powerBoard->getIssues().empty());
    EXPECT_TRUE(journal.messages(LOG_ALERT).empty());
}

// A second process on the same serial line used to reconfigure the board
// before it found its bus name taken: the device is held exclusively.
TEST_F(PowerBoard, ASecondOneOnTheSameSerialDeviceCannotBeCreatedWhileTheFirstLives)
{
    start();
    const auto second = [&] {
        return std::make_unique<PowerBoardManager::PowerBoard>(
            simulator->devicePath(), PowerBoardManager::CommunicationConfig{5, readTimeoutMs, 10, 1}, intervals, 1, options());
    };
    try {
        second();
        ADD_FAILURE() << "a second PowerBoard was created on the same device";
    } catch (const PowerBoardManager::SerialDeviceBusy& busy) {
        EXPECT_EQ(std::string(busy.what()), "serial device " + simulator->devicePath() + " is in use by another process");
    }
    EXPECT_TRUE(eventually([&] { return count("status_ext") >= 3; }));  // the first one goes on

    powerBoard.reset();
    EXPECT_NO_THROW(second());
}

TEST_F(PowerBoard, CannotBeCreatedWithoutAStateDirectory)
{
    const char* set = std::getenv("STATE_DIRECTORY");
    const std::optional<std::string> saved = set ? std::optional<std::string>(set) : std::nullopt;
    ::unsetenv("STATE_DIRECTORY");
    auto options = this->options();
    options.stateDirectory.clear();
    EXPECT_THROW(PowerBoardManager::PowerBoard("/dev/null/none", {}, {}, 1, options), std::logic_error);
    if (saved)
        ::setenv("STATE_DIRECTORY", saved->c_str(), 1);
}

TEST_F(PowerBoard, ChangesFaultsAndTheLinkReachCallbacksIssuesAndObserversInOrder)
{
    readTimeoutMs = shortReadTimeoutMs;
    start();
    take(keyReports);
    // A start whose first set-up missed a late answer has lost and found
    // the link already (reported before start() returns).
    take(issueReports);
    // The observers have the state before the change (the first poll may
    // come only after it otherwise).
    ASSERT_TRUE(eventually([&] { return !observedEvents().empty(); }));

    simulator->modify([](kexsim::BoardState& board) { board.chargerState = 2; });
    ASSERT_TRUE(recorded(keyReports, "1/1: ChargerState"));

    simulator->modify([](kexsim::BoardState& board) { board.faultCodes = 1u << 3 | 1u << 7; });
    ASSERT_TRUE(recorded(issueReports, "raised 1/1: PB03 PB07"));
    simulator->modify([](kexsim::BoardState& board) { board.faultCodes = 0; });
    ASSERT_TRUE(recorded(issueReports, "cleared 1/1: PB03 PB07"));

    simulator->setFault(kexsim::Fault::Silence, kexsim::FaultMode::Always);
    ASSERT_TRUE(recorded(issueReports, "raised 1/0: CB00", linkLost()));
    EXPECT_EQ(powerBoard->getIssues().size(), 1u);
    simulator->clearFaults();
    ASSERT_TRUE(recorded(issueReports, "cleared 1/0: CB00"));
    EXPECT_TRUE(powerBoard->getIssues().empty());
    EXPECT_EQ(take(issueReports),
              (Lines{"raised 1/1: PB03 PB07", "cleared 1/1: PB03 PB07", "raised 1/0: CB00", "cleared 1/0: CB00"}));

    ASSERT_TRUE(eventually([&] {
        const Lines events = observedEvents();
        return std::find(events.begin(), events.end(), "link 1") != events.end();
    }));
    Lines events = observedEvents();
    events.resize(std::find(events.begin(), events.end(), "link 1") - events.begin() + 1);
    EXPECT_EQ(events, (Lines{"0/0 - -", "2/0 - -", "2/0 3 7", "2/0 - -", "link 0", "2/0 - -", "link 1"}));
}

TEST_F(PowerBoard, LimitsAreClampedAndBelowTheMinimumTheBoardGetsZero)
{
    start();
    const auto curr_lim = [&] { return sent({"curr_lim"}); };
    struct Case {
        const char* name;
        std::function<void()> action;
        Lines expected;  // "curr_lim" requests
    };
    const Case cases[] = {
        {"11040 W on 3 phases", [&] { powerBoard->setPowerLimit(Units::Power(11040000)); }, {"curr_lim,160"}},
        {"equal to the active limit", [&] { powerBoard->setCurrentLimit(Units::Current(16000)); }, {}},
        {"above the static limit", [&] { powerBoard->setCurrentLimit(Units::Current(40000)); }, {"curr_lim,320"}},
        {"below the minimum", [&] { powerBoard->setCurrentLimit(Units::Current(5999)); }, {"curr_lim,0"}},
        {"limitations removed", [&] { powerBoard->resetCurrentLimit(); }, {"curr_lim,320"}},
        {"removed again while equal", [&] { powerBoard->resetCurrentLimit(); }, {"curr_lim,320"}},
        {"operator limit 10 A",
         [&] {
             powerBoard->setConfiguration({{"OperatorCurrentLimit", Glib::Variant<gint32>::create(10000)}});
             powerBoard->setCurrentLimit(Units::Current(16000));
         },
         {"curr_lim,100"}},
        {"one phase, clamped",
         [&] {
             powerBoard->setConfiguration({{"OperatorCurrentLimit", Glib::Variant<gint32>::create(0)}});
             simulator->modify([](kexsim::BoardState& board) { board.numberOfPhases = 1; });
             ASSERT_TRUE(reached([&] { return powerBoard->getNumberOfPhases() == 1; }));
             powerBoard->setPowerLimit(Units::Power(11040000));
         },
         {"curr_lim,320"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        simulator->clearRequests();
        c.action();
        EXPECT_EQ(curr_lim(), c.expected);
        // Answered once the board acknowledged the limit; its read-back, which
        // the next case compares with, follows.
        ASSERT_TRUE(reached([&] {
            return powerBoard->getCurrentLimit().value == 100 * static_cast<std::int32_t>(simulator->state().currentLimit_dA);
        }));
    }
    EXPECT_TRUE(journal.contains(LOG_INFO, "Setting power limit via current limit: 11040000 mW, 16000 mA"));
    EXPECT_TRUE(journal.contains(LOG_INFO, "no need to set CurrentLimit as active CurrentLimit is equal"));
    EXPECT_TRUE(journal.contains(LOG_INFO, "Given current limit is to high, using max allowed: 32000 mA"));
    EXPECT_TRUE(journal.contains(LOG_INFO, "Setting current limit: 5999 mA"));

    // No phase: nothing is sent.
    simulator->modify([](kexsim::BoardState& board) {
        board.numberOfPhases = 0;
        board.voltage_dV = {0, 0, 0};
    });
    ASSERT_TRUE(reached([&] { return powerBoard->getNumberOfPhases() == 0; }));
    simulator->clearRequests();
    EXPECT_THROW(powerBoard->setPowerLimit(Units::Power(11040000)), std::logic_error);
    EXPECT_TRUE(curr_lim().empty());
}

// A board that rebooted within the link's silence bound is back at its
// reset current limit (its default, 32 A) without a lost link (the daemon's
// test reboots the simulator; here the board is set to that limit, so that
// no read time-out of this fixture's short ones can turn it into a lost
// link). The read-back of the limit (or, when the board went back after
// it, the configuration poll) reports it, and the limit set last goes out
// again.
TEST_F(PowerBoard, ABoardBackAtItsResetLimitGetsTheLimitSetLastAgain)
{
    start();
    powerBoard->setCurrentLimit(Units::Current(10000));
    ASSERT_EQ(simulator->state().currentLimit_dA, 100u);
    const auto atResetLimit = [](kexsim::BoardState& board) { board.currentLimit_dA = board.defaultCurrentLimit_A * 10; };
    simulator->modify(atResetLimit);
    ASSERT_EQ(simulator->state().currentLimit_dA, 320u);
    EXPECT_TRUE(eventually([&] { return simulator->state().currentLimit_dA == 100u; }));
    EXPECT_TRUE(eventually([&] {
        return journal.countContaining("PowerBoard reports the current limit 32000 mA") == 1u &&
               journal.countContaining("not the 10000 mA set last: setting it again") == 1u;
    }));

    // Limitations removed: the board's maximum is the limit set last.
    powerBoard->resetCurrentLimit();
    simulator->modify([](kexsim::BoardState& board) { board.currentLimit_dA = 160; });
    EXPECT_TRUE(eventually([&] { return simulator->state().currentLimit_dA == 320u; }));

    // A PowerBoard made again (tessard restarted) and given the limit that
    // the board has sends nothing, and keeps it as the limit set last.
    powerBoard->setCurrentLimit(Units::Current(10000));
    ASSERT_EQ(simulator->state().currentLimit_dA, 100u);
    restart();
    simulator->clearRequests();
    powerBoard->setCurrentLimit(Units::Current(10000));
    EXPECT_EQ(sent({"curr_lim"}), Lines{});
    simulator->modify(atResetLimit);
    EXPECT_TRUE(eventually([&] { return simulator->state().currentLimit_dA == 100u; }));
}

TEST_F(PowerBoard, TheLastChargeIsTheRunningSessionsEnergyUntilTheBoardReportsOne)
{
    start([](kexsim::BoardState& board) { board.sessionEnergy_Ws = 5000; });
    EXPECT_EQ(powerBoard->getLastCharge().value, 5000);
    simulator->modify([](kexsim::BoardState& board) { board.lastChargeEnergy_Wh = 2; });
    EXPECT_TRUE(reached([&] { return powerBoard->getLastCharge().value == 7200; }));
    EXPECT_EQ(powerBoard->getPlugCycleCounter(), 0u);
    EXPECT_EQ(powerBoard->getHardwareVersion(), "");
    EXPECT_EQ(powerBoard->getMaxNumberPhases(), powerBoard->getNumberOfPhases());
    EXPECT_EQ(powerBoard->getActualVoltage().size(), 3u);
}

TEST_F(PowerBoard, ComBoardFlagsAreSentAsOneSetAndReadBack)
{
    start();
    simulator->clearRequests();
    powerBoard->addComBoardStatus(ComBoardStatus::SystemNotReady);
    powerBoard->setBluetoothConnected();
    powerBoard->removeComBoardStatus(ComBoardStatus::SystemNotReady);
    EXPECT_EQ(sent({"comstatus"}), (Lines{"comstatus,128", "comstatus,130", "comstatus,2"}));
    EXPECT_EQ(powerBoard->getComBoardStatus(), (std::set<ComBoardStatus>{ComBoardStatus::BluetoothConnected}));
}

TEST_F(PowerBoard, TheAvailabilityIsKeptReportedAndAppliedAgainAfterTheLinkReturns)
{
    readTimeoutMs = shortReadTimeoutMs;
    start();
    take(keyReports);
    // A start whose first set-up missed a late answer has lost and found
    // the link already (reported before start() returns).
    take(issueReports);
    simulator->clearRequests();
    powerBoard->onAuthorisation({1});  // followed off the caller's thread
    EXPECT_TRUE(eventually([&] { return sent({"enable", "disable"}) == Lines{"enable"}; }));

    // Lost and back: the set-up's hook switches the charger on again.
    simulator->setFault(kexsim::Fault::Silence, kexsim::FaultMode::Always);
    ASSERT_TRUE(recorded(issueReports, "raised 1/0: CB00", linkLost()));
    simulator->clearRequests();
    simulator->clearFaults();
    ASSERT_TRUE(recorded(issueReports, "cleared 1/0: CB00"));
    ASSERT_TRUE(eventually([&] { return !sent({"enable", "disable"}).empty(); }));
    for (const auto& command : sent({"enable", "disable"}))
        EXPECT_EQ(command, "enable");

    powerBoard->onChargingSessionStatusChanged(0);
    EXPECT_EQ(powerBoard->changeAvailability(0), 1u);
    EXPECT_EQ(powerBoard->getAvailabilityState(), 0u);
    EXPECT_TRUE(recorded(keyReports, "1/1: AvailabilityState"));
    EXPECT_EQ(directory.read("state/availabilityState"), "0");
}

class Reboot : public tessardtest::PowerBoardOnSimulator,
               public testing::WithParamInterface<std::pair<std::uint32_t, Lines>> {};

TEST_P(Reboot, SendsWhatItsKindAsksFor)
{
    const auto& [kind, expected] = GetParam();
    start();
    simulator->clearRequests();
    powerBoard->reboot(kind);
    Lines commands = sent({"enable", "disable", "varm_boot"});
    // What follows a reset (the set-up after the boot) is not the reboot's.
    const auto reset = std::find(commands.begin(), commands.end(), "varm_boot");
    if (reset != commands.end())
        commands.erase(reset + 1, commands.end());
    EXPECT_EQ(commands, expected);
    // Only kind 2 withdraws the authorisation, and before the charger is disabled.
    EXPECT_EQ(copy(deauthorisations), kind == 2 ? Lines{"0"} : Lines{});
}

INSTANTIATE_TEST_SUITE_P(Kinds, Reboot,
                         testing::Values(std::make_pair(0u, Lines{"disable", "varm_boot"}),
                                         std::make_pair(1u, Lines{"varm_boot"}),
                                         std::make_pair(2u, Lines{"disable", "varm_boot"}),
                                         std::make_pair(4u, Lines{})),
                         [](const testing::TestParamInfo<Reboot::ParamType>& kind) {
                             return "kind" + std::to_string(kind.param.first);
                         });

// What happens to the board while tessard is away, and on which boot it
// comes back.
struct Away {
    const char* name;
    const char* revision;  // the board's KEX revision
    std::function<void(kexsim::PowerBoardSimulator&)> meanwhile;
    const char* bootAfter;
    bool chargeEnds;  // the charger is switched off at the set-up, and the vehicle waits
};

class ChargeAfterRestart : public tessardtest::PowerBoardOnSimulator, public testing::WithParamInterface<Away> {
protected:
    std::string record() { return directory.read("state/vehicleSession.json"); }
};

void swapCars(kexsim::PowerBoardSimulator& board)
{
    board.modify([](kexsim::BoardState& s) { s.pilotState = 0; });
    board.modify([](kexsim::BoardState& s) { s.pilotState = 2; });
}

// tessard ends while a car charges (the board keeps its charger on) and
// starts again: the charge goes on only for the vehicle and the boot it
// belongs to, with the same identity (VehicleSession). Otherwise the set-up
// switches the charger off before the board is in service, the identity is
// another, and the authorisation bound to the identity before is not
// followed: only one bound to the vehicle there now enables the charger.
TEST_P(ChargeAfterRestart, GoesOnOnlyForItsVehicleAndBoot)
{
    const Away& c = GetParam();
    start([&c](kexsim::BoardState& s) {
        s.revision = c.revision;
        s.disableIdlesCharger = true;
    });
    simulator->modify([](kexsim::BoardState& s) { s.pilotState = 1; });
    simulator->modify([](kexsim::BoardState& s) {
        s.pilotState = 2;
        s.chargerState = 2;
    });
    // The plug-in is on disk (a board without a count: the boot is).
    const std::string stored = std::string(c.revision) == "0AA" ? "\"BootId\"" : "\"PlugCycles\":1,";
    ASSERT_TRUE(eventually([&] { return record().find(stored) != std::string::npos; })) << record();
    const std::string before = powerBoard->getVehicleSession();
    powerBoard->onAuthorisation({1, before});
    // Enabled once a reading of the vehicle (and its count) confirms the plug-in.
    ASSERT_TRUE(eventually([&] { return simulator->state().chargerEnabled; }));

    powerBoard.reset();
    c.meanwhile(*simulator);
    bootId = c.bootAfter;
    const std::size_t disables = count("disable");
    restart();
    EXPECT_EQ(count("disable") > disables, c.chargeEnds);
    EXPECT_EQ(simulator->state().chargerEnabled, !c.chargeEnds);
    const std::string now = powerBoard->getVehicleSession();
    EXPECT_EQ(now == before, !c.chargeEnds);
    EXPECT_EQ(record().find("VehicleWaits"), std::string::npos) << record();

    // gatewarden's authorisation of the session before, read now.
    powerBoard->onAuthorisation({1, before});
    powerBoard->awaitChargerFollowed();
    EXPECT_EQ(simulator->state().chargerEnabled, !c.chargeEnds);
    // The vehicle's own.
    powerBoard->onAuthorisation({1, now});
    powerBoard->awaitChargerFollowed();
    EXPECT_TRUE(simulator->state().chargerEnabled);
}

// While tessard runs, the car charging leaves and another plugs in between
// two readings of the board (no reading shows the connector empty): the
// count moved under a vehicle that was there all along. The identity
// changes, in the same report as the reading's own keys; the charger goes
// off, the authorisation bound to the car before is not followed (also
// after a restart), and one bound to the car now enables it.
TEST_F(ChargeAfterRestart, ACountThatMovesUnderAVehicleInServiceIsAnotherVehicle)
{
    start([](kexsim::BoardState& s) { s.revision = "0AD"; });
    ASSERT_TRUE(eventually([&] { return record().find("\"Vehicle\":false") != std::string::npos; })) << record();
    const std::string awaited = powerBoard->getVehicleSession();
    powerBoard->onAuthorisation({1, awaited});  // a tap at the empty connector
    powerBoard->awaitChargerFollowed();
    const std::size_t plugIn = simulator->requests().back().index + 1;
    simulator->modify([](kexsim::BoardState& s) {
        s.pilotState = 2;
        s.chargerState = 2;
    });
    ASSERT_TRUE(eventually([&] { return record().find("\"PlugCycles\":1,") != std::string::npos; })) << record();
    EXPECT_EQ(powerBoard->getVehicleSession(), awaited) << "the plug-in the connector awaited";
    // Enabled once the count confirmed the plug-in.
    ASSERT_TRUE(eventually([&] { return simulator->state().chargerEnabled; }));
    // The car is counted: a count was read after a reading of it.
    const auto answered = [](const kexsim::LoggedRequest& r, const char* command) {
        return r.command == command && r.outcome == kexsim::Outcome::Answered;
    };
    const auto seen =
        simulator->waitForRequest([&](const auto& r) { return r.index > plugIn && answered(r, "status_ext"); }, 10s);
    ASSERT_TRUE(seen);
    ASSERT_TRUE(simulator->waitForRequest(
        [&](const auto& r) { return r.index > seen->index && answered(r, "statistics"); }, 10s));
    const std::size_t disables = count("disable");
    const std::size_t reports = copy(keyReports).size();

    simulator->modify([](kexsim::BoardState& s) { ++s.plugCycles; });
    ASSERT_TRUE(eventually([&] { return count("disable") > disables; })) << record();
    EXPECT_FALSE(simulator->state().chargerEnabled);
    const std::string swapped = powerBoard->getVehicleSession();
    EXPECT_NE(swapped, awaited);
    EXPECT_NE(record().find("\"PlugCycles\":2,\"Vehicle\":true}"), std::string::npos) << record();
    const Lines after = copy(keyReports);
    // The reading of the count and the identity it changed: one report.
    EXPECT_EQ(std::count(after.begin() + static_cast<std::ptrdiff_t>(reports), after.end(),
                         "1/1: ChargeInfo.PlugCycles VehicleSession"),
              1);
    powerBoard->onAuthorisation({1, awaited});  // the car before's, read again
    powerBoard->awaitChargerFollowed();
    EXPECT_FALSE(simulator->state().chargerEnabled);

    restart();
    EXPECT_EQ(powerBoard->getVehicleSession(), swapped);
    powerBoard->onAuthorisation({1, awaited});
    powerBoard->awaitChargerFollowed();
    EXPECT_FALSE(simulator->state().chargerEnabled);
    powerBoard->onAuthorisation({1, swapped});
    powerBoard->awaitChargerFollowed();
    EXPECT_TRUE(simulator->state().chargerEnabled);
}

// The car leaves: the reading that shows the connector empty reports the
// new identity with its PilotState, in one report.
TEST_F(ChargeAfterRestart, TheReadingThatShowsTheConnectorEmptyReportsTheNewIdentityWithIt)
{
    start([](kexsim::BoardState& s) {
        s.revision = "0AD";
        s.pilotState = 2;
        s.chargerState = 2;
    });
    const std::string charging = powerBoard->getVehicleSession();
    simulator->modify([](kexsim::BoardState& s) {
        s.pilotState = 0;
        s.chargerState = 0;
    });
    const auto reportOfTheReading = [this] {
        const Lines reports = copy(keyReports);
        const auto left = std::find_if(reports.begin(), reports.end(), [](const std::string& line) {
            return line.find(" PilotState") != std::string::npos;
        });
        return left == reports.end() ? std::string() : *left;
    };
    ASSERT_TRUE(eventually([&] { return !reportOfTheReading().empty(); }));
    EXPECT_NE(powerBoard->getVehicleSession(), charging);
    EXPECT_NE(reportOfTheReading().find(" VehicleSession"), std::string::npos) << reportOfTheReading();
}

INSTANTIATE_TEST_SUITE_P(
    WhileTessardIsAway, ChargeAfterRestart,
    testing::Values(Away{"TheSameCar", "0AD", [](kexsim::PowerBoardSimulator&) {}, "test-boot-1", false},
                    Away{"AnotherCar", "0AD", swapCars, "test-boot-1", true},
                    Away{"TheBoardReset", "0AD",
                         [](kexsim::PowerBoardSimulator& board) {
                             board.modify([](kexsim::BoardState& s) { s.plugCycles = 0; });
                         },
                         "test-boot-1", true},
                    Away{"ANewBoot", "0AD", [](kexsim::PowerBoardSimulator&) {}, "test-boot-2", true},
                    Away{"AnotherCarAtABoardWithoutACount", "0AA", swapCars, "test-boot-1", false}),
    [](const testing::TestParamInfo<Away>& away) { return std::string(away.param.name); });

namespace {

// Drops every "disable" frame: the board never acknowledges one.
void loseEveryDisable(kexsim::PowerBoardSimulator& simulator)
{
    kexsim::FaultSettings settings = simulator.faultSettings();
    settings.onlyCommand = "disable";
    simulator.setFaultSettings(settings);
    simulator.setFault(kexsim::Fault::Silence, kexsim::FaultMode::Always);
}

std::size_t lostDisables(const kexsim::PowerBoardSimulator& simulator)
{
    const auto log = simulator.requests();
    return std::count_if(log.begin(), log.end(), [](const kexsim::LoggedRequest& r) {
        return r.command == "disable" && r.outcome == kexsim::Outcome::Silenced;
    });
}

}  // namespace

TEST_F(PowerBoard, ALostDisableIsSentAgainAtEveryStatusPollUntilTheBoardAcknowledgesIt)
{
    readTimeoutMs = shortReadTimeoutMs;
    start();
    powerBoard->onAuthorisation({1});
    powerBoard->awaitChargerFollowed();
    ASSERT_TRUE(simulator->state().chargerEnabled);

    loseEveryDisable(*simulator);
    powerBoard->onAuthorisation({0});  // the follower's disable is lost, logged and pending
    powerBoard->awaitChargerFollowed();
    EXPECT_TRUE(simulator->state().chargerEnabled);
    // Each status poll sends it again while it is lost...
    EXPECT_TRUE(eventually([&] { return lostDisables(*simulator) >= 6; }));

    // ... until the board takes it; then no more.
    simulator->clearFaults();
    ASSERT_TRUE(eventually([&] { return !simulator->state().chargerEnabled; }));
    const std::size_t disables = count("disable");
    const std::size_t polls = count("status_ext");
    ASSERT_TRUE(eventually([&] { return count("status_ext") >= polls + 3; }));
    EXPECT_EQ(count("disable"), disables);
    EXPECT_TRUE(journal.contains(LOG_INFO, "Charger disable not acknowledged by the PowerBoard - sending it again"));
}

// gatewarden's 0 comes in the middle of the gap after an exchange, when the
// poll that waits has been taken to go next: the "disable" goes in its
// place, as the very next exchange. (An attempt whose input the test thread
// made only after the gap is repeated.)
TEST_F(PowerBoard, GatewardensZeroInTheGapBeforeAPollIsTheNextExchange)
{
    const auto gap = std::chrono::milliseconds(200);
    kexIntervalMs = static_cast<std::uint32_t>(gap.count());
    start([](kexsim::BoardState& s) { s.revision = "0AD"; });
    simulator->modify([](kexsim::BoardState& s) { s.pilotState = 1; });
    ASSERT_TRUE(eventually([&] { return directory.read("state/vehicleSession.json").find("\"PlugCycles\":1,") !=
                                        std::string::npos; }));
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string identity = powerBoard->getVehicleSession();
        powerBoard->onAuthorisation({1, identity});
        ASSERT_TRUE(eventually([&] { return simulator->state().chargerEnabled; }, testtools::scaled(10s)));
        const std::size_t from = simulator->requests().back().index + 1;
        const auto ended = simulator->waitForRequest(
            [&](const kexsim::LoggedRequest& r) { return r.index >= from && r.done; }, testtools::scaled(10s));
        ASSERT_TRUE(ended);
        // Where the input falls is what this test is about: not a wait for a
        // condition.
        std::this_thread::sleep_until(ended->replyEnd + gap / 2);
        powerBoard->onAuthorisation({0, identity});
        if (std::chrono::steady_clock::now() >= ended->replyEnd + gap)
            continue;  // the gap was over: nothing to tell
        const auto next = simulator->waitForRequest(
            [&](const kexsim::LoggedRequest& r) { return r.index == ended->index + 1; }, testtools::scaled(10s));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->command, "disable");
        return;
    }
    GTEST_SKIP() << "no input came within the gap";
}

// The connector becomes available again (ChangeAvailability 1) for a car
// authorised on its identity, while the count that the board is being asked
// shows another car (the count moved under the vehicle): the "enable" is
// decided again as it goes out, after that reading, and goes out as a
// "disable". No "enable" for the new car, not even for a moment.
TEST_F(PowerBoard, ChangeAvailabilityDecidesItsEnableAgainAsItGoesOut)
{
    readTimeoutMs = 5000;
    start([](kexsim::BoardState& s) { s.revision = "0AD"; });
    powerBoard->onChargingSessionStatusChanged(0);
    ASSERT_EQ(powerBoard->changeAvailability(0), 1u);
    simulator->modify([](kexsim::BoardState& s) { s.pilotState = 1; });
    ASSERT_TRUE(eventually([&] { return directory.read("state/vehicleSession.json").find("\"PlugCycles\":1,") !=
                                        std::string::npos; }));
    const std::string identity = powerBoard->getVehicleSession();
    powerBoard->onAuthorisation({1, identity});
    powerBoard->awaitChargerFollowed();
    ASSERT_FALSE(simulator->state().chargerEnabled);

    kexsim::FaultSettings late = simulator->faultSettings();
    late.onlyCommand = "statistics";
    late.lateReplyDelay = testtools::scaled(std::chrono::milliseconds(1500));
    simulator->setFaultSettings(late);
    const std::size_t from = simulator->requests().back().index + 1;
    simulator->setFault(kexsim::Fault::LateReply, kexsim::FaultMode::Once);
    simulator->modify([](kexsim::BoardState& s) { ++s.plugCycles; });  // another car, no empty reading between
    // The count's request, its reply held back.
    std::optional<kexsim::LoggedRequest> counting;
    ASSERT_TRUE(eventually([&] {
        for (const kexsim::LoggedRequest& r : simulator->requests())
            if (r.index >= from && r.command == "statistics" && !r.done)
                counting = r;
        return counting.has_value();
    }));
    EXPECT_EQ(powerBoard->changeAvailability(1), 1u);

    EXPECT_NE(powerBoard->getVehicleSession(), identity);
    // The switch off for the other car may go out after the answer (the
    // follower's): waited for, and no "enable" before it.
    EXPECT_TRUE(simulator->waitForRequest(
        [&](const kexsim::LoggedRequest& r) { return r.index > counting->index && r.command == "disable"; }, 10s));
    EXPECT_FALSE(simulator->waitForRequest(
        [&](const kexsim::LoggedRequest& r) { return r.index >= from && r.command == "enable"; }, 0ms));
    EXPECT_FALSE(simulator->state().chargerEnabled);
}

// The status stream reaches the availability logic, a member that goes
// before the streams in declaration order: the streams stop first.
TEST_F(PowerBoard, IsDestroyedSafelyWhileAStatusPollSendsAPendingSwitchAgain)
{
    readTimeoutMs = shortReadTimeoutMs;
    start();
    powerBoard->onAuthorisation({1});
    powerBoard->awaitChargerFollowed();
    loseEveryDisable(*simulator);
    powerBoard->onAuthorisation({0});
    ASSERT_TRUE(eventually([&] { return lostDisables(*simulator) >= 4; }));

    powerBoard.reset();
    const std::size_t after = simulator->requests().size();
    EXPECT_FALSE(simulator->waitForRequestUntil([after](const kexsim::LoggedRequest& r) { return r.index >= after; },
                                                std::chrono::steady_clock::now() + 300ms));
}

TEST_F(PowerBoard, RebootKind3ReturnsAtOnceAndResetsWhenTheSessionHasEnded)
{
    start([](kexsim::BoardState& board) { board.chargerState = 2; });
    simulator->clearRequests();
    powerBoard->reboot(3);  // returns although the session runs on
    powerBoard->reboot(3);  // the same request
    EXPECT_EQ(count("varm_boot"), 0u);
    EXPECT_TRUE(journal.contains(LOG_INFO, "PowerBoard reset already waits for the end of the charging session"));

    simulator->modify([](kexsim::BoardState& board) { board.chargerState = 1; });
    ASSERT_TRUE(simulator->waitForCommand("varm_boot", 5s));
    EXPECT_EQ(count("varm_boot"), 1u);

    // Without a session the reset is sent before reboot returns.
    ASSERT_TRUE(reached([&] { return powerBoard->getChargerState() != ChargerState::Charging; }));
    simulator->clearRequests();
    powerBoard->reboot(3);
    EXPECT_EQ(count("varm_boot"), 1u);
}

TEST_F(PowerBoard, IsDestroyedPromptlyWhileAResetWaitsAndTheBoardIsSilent)
{
    readTimeoutMs = shortReadTimeoutMs;
    start([](kexsim::BoardState& board) { board.chargerState = 2; });
    take(issueReports);  // a link lost and found at the start
    powerBoard->reboot(3);
    simulator->setFault(kexsim::Fault::Silence, kexsim::FaultMode::Always);
    ASSERT_TRUE(recorded(issueReports, "raised 1/0: CB00", linkLost()));
    simulator->clearRequests();
    auto destroyed = std::async(std::launch::async, [&] { powerBoard.reset(); });
    ASSERT_EQ(destroyed.wait_for(testtools::scaled(10s)), std::future_status::ready);
    simulator->clearFaults();
    EXPECT_TRUE(sent({"varm_boot"}).empty());
}
