// tessard stopped (SIGTERM) or killed (SIGKILL) while the board and its
// peers run on, and started again with the same state directory: what it
// was told before the end still holds afterwards.

#include "GatewardenProcess.hpp"
#include "MorvendProcess.hpp"
#include "TessardProcess.hpp"

#include <Eventually.hpp>
#include <HeldFile.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <functional>
#include <ostream>
#include <map>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testtools::DaemonProcess;
using tessardtest::TessardProcess;

namespace {

using Settings = std::map<Glib::ustring, Glib::VariantBase>;

const std::string restartConfig1 = "com.kovanta.Config1";
const std::string stateCharging = "com.kovanta.State2.Charging";

struct Ending {
    const char* name;
    DaemonProcess::Ending how;
};
const Ending restartEndings[] = {{"SIGTERM", DaemonProcess::Ending::Terminated}, {"SIGKILL", DaemonProcess::Ending::Killed}};

class TessardRestart : public testing::TestWithParam<Ending> {
protected:
    // The requests the board answered from `first` on whose word is `word`.
    std::vector<std::string> sentSince(std::size_t first, const std::string& word) const
    {
        const auto answered = tessard.answered();
        std::vector<std::string> result;
        for (std::size_t i = first; i < answered.size(); ++i)
            if (answered[i].substr(0, answered[i].find(',')) == word)
                result.push_back(answered[i]);
        return result;
    }

    std::string configuration(const std::string& key) const
    {
        auto result = tessard.call(tessardtest::manager2, restartConfig1, "GetConfiguration",
                                         Glib::VariantContainerBase::create_tuple(
                                             Glib::Variant<std::vector<Glib::ustring>>::create({key})));
        return result.ok ? std::string(result.reply.get_child(0).print()) : "error: " + result.errorMessage;
    }

    testtools::PrivateBus bus;
    TessardProcess tessard{bus};
};

// tessard, gatewarden and morvend, the real programs, with a vehicle that
// charges under a remote authorisation.
class TessardUnderItsPeers : public TessardRestart {
protected:
    // Starts the three daemons (tessard first, as a device does) and waits
    // until morvend shows the connector Available.
    void startAll()
    {
        // A restart of tessard must not switch the charger off before it has
        // read gatewarden.
        tessard.waitForGatewardenLongerThanAStart();
        tessard.start();
        gatewarden.start(false);
        morvend.start();
        ASSERT_TRUE(morvend.waitUntil([&] { return morvend.status(1, 1) == 1; }, 10s)) << morvend.output();
    }

    // Plugs a vehicle in, authorises it at gatewarden and lets it charge;
    // returns once tessard has enabled the charger and morvend shows Charging.
    void chargeAuthorised()
    {
        tessard.vehicle(1, 0);
        ASSERT_TRUE(morvend.waitUntil([&] { return sessionStatus() == 1; }, 10s)) << morvend.output();
        const auto authorised = gatewarden.call("/com/kovanta/Gatewarden1", "com.kovanta.Authorization1.Management",
                                                "RemoteAuthorization",
                                                Glib::VariantContainerBase::create_tuple(
                                                    Glib::Variant<Glib::ustring>::create("TAG1")));
        ASSERT_TRUE(authorised.ok) << authorised.errorMessage;
        ASSERT_TRUE(testtools::eventually([&] { return tessard.simulator().state().chargerEnabled; }, 10s))
            << tessard.output();
        tessard.vehicle(2, 2);
        ASSERT_TRUE(morvend.waitUntil([&] { return morvend.status(1, 1) == 3; }, 10s)) << morvend.output();
        // tessard has it too: no longer Preparing.
        ASSERT_TRUE(tessard.logged(6, "got: chargingStatus: 3", 10s)) << tessard.output();
    }


    std::uint32_t sessionStatus()
    {
        return morvend.getU(MorvendProcess::connectorPath(1, 1), stateCharging, "ChargingSessionStatus");
    }

    std::string connectorValue(const std::string& property)
    {
        const auto value = tessard.property(tessardtest::connectorPath, tessardtest::connectorInterface, property);
        return value.gobj() ? std::string(value.print()) : "none";
    }

    testtools::CallResult changeAvailability(std::uint32_t state)
    {
        return tessard.call(tessardtest::boardPath, "com.kovanta.PowerBoardManager2.PowerBoard", "ChangeAvailability",
                            Glib::VariantContainerBase::create_tuple(Glib::Variant<guint32>::create(state)));
    }

    GatewardenProcess gatewarden{bus};
    MorvendProcess morvend{bus};
};

void PrintTo(const Ending& ending, std::ostream* out)
{
    *out << ending.name;
}

std::string endingName(const testing::TestParamInfo<Ending>& info)
{
    return info.param.name;
}

}  // namespace

// An operator limit is on disk when SetConfiguration returns: the restart
// brings it to the board again, and the DIP-switch current (32 A) that a
// lost entry would put in its place never reaches the board.
TEST_P(TessardRestart, AnOperatorLimitSetOverConfig1SurvivesTheEndThatFollowsTheReply)
{
    // The writer's own delay as on a device (30 s), so that only a write
    // before the reply can have saved the limit.
    tessard.options().environment["TESSARD_TIME_SCALE"] = "1";
    tessard.start();
    const auto set = tessard.call(tessardtest::manager2, restartConfig1, "SetConfiguration",
                                  Glib::VariantContainerBase::create_tuple(Glib::Variant<Settings>::create(
                                      {{"OperatorCurrentLimit", Glib::Variant<gint32>::create(10000)}})));
    ASSERT_TRUE(set.ok) << set.errorMessage;
    ASSERT_TRUE(testtools::eventually([&] { return tessard.simulator().state().softDipMaxCurrent_A == 10; }));
    tessard.end(GetParam().how);

    // A board that lost it meanwhile gets it from the file.
    tessard.simulator().modify([](kexsim::BoardState& board) { board.softDipMaxCurrent_A = 0; });
    const std::size_t before = tessard.answered().size();
    tessard.start();
    EXPECT_EQ(configuration("OperatorCurrentLimit"), "{'OperatorCurrentLimit': <10000>}");
    EXPECT_TRUE(testtools::eventually([&] { return tessard.simulator().state().softDipMaxCurrent_A == 10; }));
    ASSERT_TRUE(tessard.caughtUp());
    for (const std::string& softdip : sentSince(before, "softdip"))
        EXPECT_EQ(softdip.rfind("softdip,10,", 0), 0u) << softdip;
    EXPECT_EQ(tessard.simulator().state().softDipMaxCurrent_A, 10u);
}

// A restart used to disable the charger (the board set-up's hook, before
// gatewarden had been read) and enable it again once gatewarden was read: a
// real vehicle may end its charge at that. The board keeps its charger across
// the restart, and the authorisation read afterwards confirms it.
TEST_P(TessardUnderItsPeers, ARestartDuringAnAuthorisedSessionLeavesTheChargerOn)
{
    startAll();
    chargeAuthorised();
    const std::size_t before = tessard.answered().size();
    tessard.end(GetParam().how);
    tessard.start();
    ASSERT_TRUE(tessard.logged(6, "got: gatewarden's authorisation of power board 1: 1,", 10s)) << tessard.output();
    ASSERT_TRUE(tessard.caughtUp());
    EXPECT_EQ(sentSince(before, "disable"), std::vector<std::string>{}) << tessard.output();
    EXPECT_TRUE(tessard.simulator().state().chargerEnabled);
    EXPECT_TRUE(tessard.logged(6, "Charger left as the PowerBoard has it until gatewarden's authorisation is read"));

    // The restarted tessard follows the rest of the session: the vehicle
    // leaves, gatewarden withdraws the authorisation, the charger goes off.
    tessard.vehicle(0, 0);
    EXPECT_TRUE(testtools::eventually([&] { return !tessard.simulator().state().chargerEnabled; }, 10s))
        << tessard.output();
}

// "Scheduled" used to be lost by a SIGKILL (the connector stayed available
// after the session) and carried out at once after a SIGTERM (the charger
// was disabled in the middle of the session). Now it waits for the end of
// the session across the restart.
TEST_P(TessardUnderItsPeers, AScheduledUnavailabilityIsKeptAndCarriedOutAtTheSessionsEnd)
{
    startAll();
    chargeAuthorised();
    const auto scheduled = changeAvailability(0);
    ASSERT_TRUE(scheduled.ok) << scheduled.errorMessage;
    EXPECT_EQ(std::string(scheduled.reply.print()), "(0,)");
    const std::size_t before = tessard.answered().size();
    tessard.end(GetParam().how);
    tessard.start();
    EXPECT_EQ(connectorValue("AvailabilityChangeScheduled"), "true");
    EXPECT_EQ(connectorValue("AvailabilityState"), "1");
    ASSERT_TRUE(tessard.logged(6, "got: chargingSessionsStatus: 1", 10s)) << tessard.output();
    ASSERT_TRUE(tessard.caughtUp());
    EXPECT_EQ(sentSince(before, "disable"), std::vector<std::string>{}) << tessard.output();
    EXPECT_TRUE(tessard.simulator().state().chargerEnabled);

    tessard.vehicle(0, 0);
    EXPECT_TRUE(testtools::eventually([&] { return connectorValue("AvailabilityState") == "0"; }, 10s))
        << tessard.output();
    EXPECT_EQ(connectorValue("AvailabilityChangeScheduled"), "false");
    EXPECT_FALSE(tessard.simulator().state().chargerEnabled);
    EXPECT_EQ(tessard.state.read("availabilityState"), "0");
}

// morvend is read again when its name gets a new owner: the end of the
// session that a restarted morvend only shows in its value (it has nothing
// to signal) still carries the scheduled change out.
TEST_P(TessardUnderItsPeers, ARestartedMorvendIsReadAgainAndItsSessionsEndCarriesTheScheduleOut)
{
    startAll();
    chargeAuthorised();
    const auto scheduled = changeAvailability(0);
    ASSERT_TRUE(scheduled.ok) << scheduled.errorMessage;
    // morvend's first start, after tessard's, logged the line too.
    const std::string newOwner = "<6>morvend has a new owner: reading its values again";
    const std::size_t owners = tessard.countInOutput(newOwner);
    morvend.end(GetParam().how);
    tessard.vehicle(0, 0);
    ASSERT_TRUE(tessard.polled());
    EXPECT_EQ(connectorValue("AvailabilityState"), "1");  // nobody has told tessard yet
    morvend.start();
    EXPECT_TRUE(testtools::eventually([&] { return tessard.countInOutput(newOwner) > owners; }, 10s))
        << tessard.output();
    EXPECT_TRUE(testtools::eventually([&] { return connectorValue("AvailabilityState") == "0"; }, 10s))
        << tessard.output();
    EXPECT_FALSE(tessard.simulator().state().chargerEnabled);
}

// A new gatewarden is read again: here one that starts with free charging,
// whose authorisation is there from its start without a change to signal.
TEST_P(TessardUnderItsPeers, ARestartedGatewardenIsReadAgain)
{
    startAll();
    ASSERT_TRUE(tessard.logged(6, "got: gatewarden's authorisation of power board 1: 0,", 10s)) << tessard.output();
    EXPECT_FALSE(tessard.simulator().state().chargerEnabled);
    // gatewarden's first start, after tessard's, logged the line too.
    const std::string newOwner = "<6>gatewarden has a new owner: reading its values again";
    const std::size_t owners = tessard.countInOutput(newOwner);
    gatewarden.end(GetParam().how);
    gatewarden.start(true);
    EXPECT_TRUE(testtools::eventually([&] { return tessard.countInOutput(newOwner) > owners; }, 10s))
        << tessard.output();
    EXPECT_TRUE(testtools::eventually([&] { return tessard.simulator().state().chargerEnabled; }, 10s))
        << tessard.output();
}

// tessard reads its stored state before it takes its name: held in the read
// of its configuration, it is not on the bus and has sent the board no
// charger command; released, it serves what the file holds.
TEST(TessardStart, TakesItsNameOnlyOnceItsStoredStateIsLoaded)
{
    testtools::PrivateBus bus;
    TessardProcess tessard(bus);
    testtools::HeldFile held(tessard.state.path("tessard.conf"));
    tessard.start(TessardProcess::fastOptions(), false);
    ASSERT_TRUE(held.opened());
    EXPECT_FALSE(bus.nameOwner(tessardtest::busName));
    EXPECT_EQ(tessard.count("enable") + tessard.count("disable"), 0u);
    held.release(R"([{"key": "OperatorCurrentLimit", "type": "i", "value": 10000}])");
    ASSERT_TRUE(testtools::eventually([&] { return bus.nameOwner(tessardtest::busName).has_value(); }, 10s))
        << tessard.output();
    auto result = tessard.call(tessardtest::manager2, restartConfig1, "GetConfiguration",
                               Glib::VariantContainerBase::create_tuple(
                                   Glib::Variant<std::vector<Glib::ustring>>::create({"OperatorCurrentLimit"})));
    EXPECT_EQ(result.ok ? std::string(result.reply.get_child(0).print()) : result.errorMessage,
              "{'OperatorCurrentLimit': <10000>}");
}

// A FIFO at the place of a small state file would block a plain open until
// a writer comes: it is not read, tessard starts and owns its name. The
// vehicle record counts as none (the charge it cannot vouch for is not taken
// up); an availability file holds nothing (available, nothing scheduled).
TEST(TessardStart, AFifoAtTheStateFilesPlaceHoldsNothingUp)
{
    struct Case {
        const char* file;
        const char* before;  // the warning, before and after the path
        const char* after;
    } const cases[] = {
        {"vehicleSession.json", "Record of the charge before ", " cannot be read (not a regular file): it counts as none"},
        {"availabilityState", "Availability state file ", " unreadable: not a regular file"},
        {"availabilityChangeScheduled", "Availability schedule file ", " unreadable: not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        testtools::PrivateBus bus;
        TessardProcess tessard(bus, [](kexsim::BoardState& board) {
            board.pilotState = 2;
            board.chargerState = 2;
        });
        const bool record = std::string(c.file) == "vehicleSession.json";
        const std::string path = record ? tessard.runtime.path(c.file) : tessard.state.path(c.file);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        tessard.start();
        EXPECT_TRUE(tessard.logged(4, c.before + path + c.after)) << tessard.output();
        if (record) {
            EXPECT_TRUE(tessard.logged(5, "Charge at the connector not taken up: no readable record of the charge "
                                          "before this start"))
                << tessard.output();
        } else {
            EXPECT_EQ(std::string(tessard.property(tessardtest::connectorPath, tessardtest::connectorInterface,
                                                   "AvailabilityChangeScheduled")
                                      .print()),
                      "false");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, TessardRestart, testing::ValuesIn(restartEndings), endingName);
INSTANTIATE_TEST_SUITE_P(Endings, TessardUnderItsPeers, testing::ValuesIn(restartEndings), endingName);
