// The morvend binary with the real tessard (on the power-board simulator)
// and the real gatewarden taking their names after it, as on a device where
// morvend's unit is not ordered after theirs, or again while it runs: the
// connectors' inputs that such a peer publishes are read when its name gets
// the new owner, not only when it signals a change.
#include "GatewardenProcess.hpp"
#include "MorvendProcess.hpp"
#include "StoredTransaction.hpp"
#include "TessardProcess.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <peers/FakeGatewarden.hpp>

// Named: the file is compiled in one batch with others of its target.
namespace latepeers {

using namespace std::chrono_literals;

enum Status : std::uint32_t {
    Initial = 0,
    Available = 1,
    Preparing = 2,
    Charging = 3,
    Unavailable = 8,
};

const char* const tessardRead =
    "Service 'com.kovanta.tessard' has a new owner :1.";
const char* const gatewardenRead =
    "Service 'com.kovanta.gatewarden' has a new owner :1.";

// A board with a vehicle whose PilotState is `pilot`, at a charger in
// `charger`.
std::function<void(kexsim::BoardState&)> boardWith(std::int32_t pilot, std::int32_t charger)
{
    return [pilot, charger](kexsim::BoardState& board) {
        board.pilotState = pilot;
        board.chargerState = charger;
    };
}

void vehicle(tessardtest::TessardProcess& tessard, std::int32_t pilot, std::int32_t charger)
{
    tessard.simulator().modify(boardWith(pilot, charger));
}

// Waits until morvend's connector shows `status`.
bool reaches(MorvendProcess& morvend, std::uint32_t status)
{
    return morvend.waitUntil([&] { return morvend.status(1, 1) == status; }, 20s);
}

TEST(LateTessard, ItsValuesAreTakenOnceItOwnsItsNameAndAgainAfterARestart)
{
    testtools::PrivateBus bus;
    tessardtest::TessardProcess tessard(bus);
    MorvendProcess morvend(bus);
    morvend.start();
    // Nothing is known of the connector: no state.
    ASSERT_EQ(morvend.status(1, 1), Initial);

    // The board answers at last: tessard reports the connector operative.
    tessard.start();
    ASSERT_TRUE(reaches(morvend, Available)) << morvend.output();
    EXPECT_EQ(morvend.countInOutput(tessardRead), 1u);
    EXPECT_EQ(morvend.countInOutput("Reading com.kovanta.tessard"), 0u) << morvend.output();
    // Its changes reach the machine as before (no gatewarden: no
    // authorisation is known, the vehicle waits).
    vehicle(tessard, 1, 0);
    EXPECT_TRUE(reaches(morvend, Preparing)) << morvend.output();

    // The vehicle leaves while tessard is away: the next tessard has nothing
    // to announce, its values are read.
    ASSERT_EQ(tessard.stop(), 0);
    vehicle(tessard, 0, 0);
    tessard.start();
    EXPECT_TRUE(reaches(morvend, Available)) << morvend.output();
    EXPECT_EQ(morvend.countInOutput(tessardRead), 2u);
    EXPECT_EQ(morvend.stop(), 0);
}

// A controller that starts again (a reboot, or all three daemons restarted):
// tessard, at its own pacing, owns its name only once the board answered,
// seconds after gatewarden and morvend. Until it is read morvend publishes
// no state (not Unavailable for want of its AvailabilityState), with or
// without a stored session; then the state it reads, and never Charging for
// a transaction that ended at that reading.
TEST(LateTessard, NothingIsPublishedThatWasNotRead)
{
    struct Case {
        const char* name;
        const char* stored;  // sessions.json: none, this boot's (""), or another boot's
        std::int32_t pilot, charger;
        bool ownPacing;  // else tessard's fast options
    };
    // gatewarden reports no authorisation: the one of the boot before is
    // gone, or it dropped the session's authorisation while tessard was
    // away. A vehicle at the board waits for one of its own.
    const Case cases[] = {
        {"a reboot, nothing stored", nullptr, 1, 0, true},
        {"a reboot, a transaction of the boot before, the board still on", "an-earlier-boot", 2, 2, false},
        {"restarted together, gatewarden dropped the authorisation meanwhile", "", 2, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testtools::PrivateBus bus;
        tessardtest::TessardProcess tessard(bus, boardWith(c.pilot, c.charger));
        testtools::FakeGatewarden gatewarden(bus.address());
        MorvendProcess morvend(bus);
        if (c.stored)
            morvend.state.write("sessions.json", *c.stored ? storedTransaction(c.stored) : storedTransaction());
        SignalRecorder published(bus.connect(), "org.freedesktop.DBus.Properties", "PropertiesChanged");
        morvend.start();
        EXPECT_EQ(morvend.status(1, 1), Initial);

        if (c.ownPacing)
            tessard.start({});
        else
            tessard.start();
        ASSERT_TRUE(reaches(morvend, Preparing)) << morvend.output();
        const auto statuses = [&] {
            return changedValues<guint32>(published.received(), MorvendProcess::connectorPath(1, 1), "Status");
        };
        ASSERT_TRUE(published.waitUntil([&](const auto&) { return !statuses().empty(); })) << morvend.output();
        const std::vector<guint32> seen = statuses();
        EXPECT_EQ(seen.front(), Preparing) << morvend.output();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), Unavailable), 0);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), Charging), 0) << "Charging without a transaction";
        EXPECT_EQ(morvend.getU(MorvendProcess::connectorPath(1, 1), "com.kovanta.State2.Charging", "TransactionStatus"),
                  0u);
        EXPECT_EQ(morvend.stop(), 0);
        EXPECT_EQ(tessard.stop(), 0);
    }
}

// gatewarden's FreeCharging decides whether a vehicle that is plugged in (or
// asks for energy) waits in Preparing or charges; without gatewarden nothing
// is known to authorise it: it waits.
TEST(LateGatewarden, ItsFreeChargingIsTakenWhenItsNameGetsANewOwner)
{
    struct Case {
        const char* name;
        bool beforeMorvend;  // gatewarden runs when morvend starts
        std::int32_t pilot;
        std::int32_t charger;
        bool freeCharging;  // of the gatewarden that comes after morvend
        Status before;
        Status after;
        // The board reports its charger idle whatever it is told (a board
        // reports an enabled charger under a vehicle ready): what morvend
        // does then follows FreeCharging alone.
        bool idleCharger = false;
    };
    const Case cases[] = {
        // Drawing at a charger that is on, nothing known to authorise it:
        // Preparing until gatewarden comes with FreeCharging on.
        {"starts after morvend", false, 2, 2, true, Preparing, Charging},
        // Plugged in, the charger idle, FreeCharging on: Available until
        // gatewarden comes again with FreeCharging switched off meanwhile.
        {"restarts", true, 1, 0, false, Available, Preparing, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testtools::PrivateBus bus;
        tessardtest::TessardProcess tessard(bus, [&c](kexsim::BoardState& board) {
            boardWith(c.pilot, c.charger)(board);
            board.chargerShowsEnable = !c.idleCharger;
        });
        tessard.start();
        ASSERT_TRUE(tessard.caughtUp()) << tessard.output();
        GatewardenProcess gatewarden(bus);
        if (c.beforeMorvend)
            gatewarden.start(!c.freeCharging);
        MorvendProcess morvend(bus);
        morvend.start();
        ASSERT_TRUE(reaches(morvend, c.before)) << morvend.output();

        if (c.beforeMorvend) {
            ASSERT_EQ(gatewarden.stop(), 0);
        }
        gatewarden.start(c.freeCharging);
        EXPECT_TRUE(reaches(morvend, c.after)) << morvend.output();
        EXPECT_EQ(morvend.countInOutput(gatewardenRead), 1u);
        EXPECT_EQ(morvend.countInOutput("Reading com.kovanta.gatewarden"), 0u) << morvend.output();
        // One that comes after morvend is told at info, not as errors.
        EXPECT_EQ(morvend.countInOutput("INFO:  Service 'com.kovanta.gatewarden' is not on the bus yet"),
                  c.beforeMorvend ? 0u : 1u);
        EXPECT_EQ(morvend.countInOutput("Failed to get"), 0u) << morvend.output();
        EXPECT_EQ(morvend.stop(), 0);
        EXPECT_EQ(gatewarden.stop(), 0);
        EXPECT_EQ(tessard.stop(), 0);
    }
}

}  // namespace latepeers
