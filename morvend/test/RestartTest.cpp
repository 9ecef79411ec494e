// The morvend binary stopped (SIGTERM) or killed (SIGKILL) and started again
// during a charging session, while the real tessard (on the power-board
// simulator) and the real gatewarden run on: the next morvend takes the
// session up where it stands, from the moment it owns its name, and ends it
// when the vehicle leaves, so that gatewarden withdraws the authorisation and
// the next vehicle waits for its own.
#include "DBusCall.hpp"
#include "Eventually.hpp"
#include "GatewardenProcess.hpp"
#include "HeldFile.hpp"
#include "MorvendProcess.hpp"
#include "StoredTransaction.hpp"
#include "TessardProcess.hpp"

#include <algorithm>
#include <csignal>
#include <future>
#include <memory>
#include <stdexcept>
#include <gtest/gtest.h>

// Named: the file is compiled in one batch with others of its target.
namespace restart {

using namespace std::chrono_literals;
using Ending = testtools::DaemonProcess::Ending;

enum Status : std::uint32_t {
    Initial = 0,
    Available = 1,
    Preparing = 2,
    Charging = 3,
    SuspendedEV = 4,
    SuspendedEVSE = 5,
    Finishing = 6,
    Unavailable = 8,
};

const char* const chargingInterface = "com.kovanta.State2.Charging";
const char* const gatewardenBoard = "/com/kovanta/Gatewarden1/PowerBoards/1";
const char* const authState = "com.kovanta.Authorization1.State";

const char* nameOf(Ending how)
{
    return how == Ending::Killed ? "killed" : "terminated";
}

// tessard, gatewarden (FreeCharging off) and morvend, started in this order.
struct Stack {
    Stack()
    {
        tessard.start();
        if (!tessard.caughtUp())
            throw std::runtime_error("tessard did not settle: " + tessard.output());
        gatewarden.start(false);
        morvend.start();
    }

    std::uint32_t morvendU(const char* property)
    {
        return morvend.getU(MorvendProcess::connectorPath(1, 1), chargingInterface, property);
    }
    // gatewarden's ChargingAuthStatus of board 1 (2 when the read fails).
    std::uint32_t authorised()
    {
        const Glib::VariantBase value = gatewarden.property(gatewardenBoard, authState, "ChargingAuthStatus");
        return value ? Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(value).get() : 2;
    }
    std::string authorizedTag()
    {
        const Glib::VariantBase value = gatewarden.property(gatewardenBoard, authState, "AuthorizedTag");
        return value ? Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get().raw() : "?";
    }
    void vehicle(std::int32_t pilot, std::int32_t charger) { tessard.vehicle(pilot, charger); }
    bool reaches(std::uint32_t status)
    {
        return morvend.waitUntil([&] { return morvend.status(1, 1) == status; }, 20s);
    }

    // Plugged in, authorised remotely with TAG1, charging: a transaction
    // runs. False (with the reason in the test's output) when a step fails.
    bool charge()
    {
        vehicle(1, 0);
        if (!reaches(Preparing))
            return ADD_FAILURE() << "no Preparing: " << morvend.output(), false;
        if (const std::string error = authorise("TAG1"); !error.empty())
            return ADD_FAILURE() << "RemoteAuthorization: " << error, false;
        if (!testtools::eventually([&] { return authorised() == 1; }, 10s) || !tessard.received("enable"))
            return ADD_FAILURE() << "not authorised: " << gatewarden.output() << tessard.output(), false;
        vehicle(2, 2);
        if (!reaches(Charging) || !morvend.waitUntil([&] { return morvendU("TransactionStatus") == 1; }))
            return ADD_FAILURE() << "no transaction: " << morvend.output(), false;
        return true;
    }

    // gatewarden's RemoteAuthorization of `tag`: "" once accepted, else the
    // error.
    std::string authorise(const char* tag)
    {
        const auto call = gatewarden.call(
            "/com/kovanta/Gatewarden1", "com.kovanta.Authorization1.Management", "RemoteAuthorization",
            Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(tag)));
        return call.ok ? "" : call.errorMessage;
    }

    // Once a car charges (charge()) and tessard's record holds its plug-in,
    // tessard is killed and another car takes its place at the charger that
    // is still on, drawing at once. Returns the start time of the
    // transaction of the car before, once the wall clock has passed its
    // second (a new transaction starts in a later one); 0 when a step
    // failed (with the reason in the test's output).
    std::uint32_t swapWhileTessardIsAway()
    {
        const std::uint32_t started = morvendU("TransactionStartTime");
        // tessard's record holds the plug-in of this car: the next one is
        // another.
        const auto recorded = [&] {
            return tessard.runtime.read("vehicleSession.json").find("\"PlugCycles\":1,") != std::string::npos;
        };
        if (!testtools::eventually(recorded, 10s))
            return ADD_FAILURE() << "no record: " << tessard.runtime.read("vehicleSession.json"), 0;
        tessard.end(Ending::Killed);
        vehicle(0, 0);
        vehicle(2, 2);
        const auto now_s = [] {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
        if (!testtools::eventually([&] { return now_s() > started; }, 5s))
            return ADD_FAILURE() << "the clock stands", 0;
        return started;
    }

    // Starts morvend again; returns the ChargingSessionStatus of the first
    // read that it answered, made as soon as its name had an owner (as
    // gatewarden reads it then).
    std::uint32_t restartMorvendAndReadAtOnce()
    {
        auto firstAnswer = std::async(std::launch::async, [this] {
            Glib::VariantBase session;
            testtools::eventually(
                [&] {
                    session = morvend.property(MorvendProcess::connectorPath(1, 1), chargingInterface,
                                               "ChargingSessionStatus");
                    return static_cast<bool>(session);
                },
                30s, 1ms);
            return session ? Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(session).get() : 2u;
        });
        morvend.start();
        return firstAnswer.get();
    }

    testtools::PrivateBus bus;
    tessardtest::TessardProcess tessard{bus};
    GatewardenProcess gatewarden{bus};
    MorvendProcess morvend{bus};
};

TEST(MorvendRestart, TakesUpTheSessionAndEndsItWhenTheVehicleLeaves)
{
    struct Case {
        Ending how;
        bool suspended;  // the vehicle has paused its charge
    };
    const Case cases[] = {{Ending::Terminated, false}, {Ending::Killed, false}, {Ending::Killed, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.how)) + (c.suspended ? ", suspended" : ", charging"));
        Stack stack;
        ASSERT_TRUE(stack.charge());
        if (c.suspended) {
            stack.vehicle(1, 1);
            ASSERT_TRUE(stack.morvend.waitUntil([&] { return stack.morvend.status(1, 1) == SuspendedEV; }, 20s))
                << stack.morvend.output();
        }
        const std::uint32_t status = stack.morvend.status(1, 1);
        const std::uint32_t started = stack.morvendU("TransactionStartTime");

        stack.morvend.end(c.how);
        // The first answer already holds the session: gatewarden, reading it
        // when morvend's name gets its owner, keeps the authorisation.
        EXPECT_EQ(stack.restartMorvendAndReadAtOnce(), 1u) << stack.morvend.output();
        EXPECT_EQ(stack.morvend.status(1, 1), status);
        EXPECT_EQ(stack.morvendU("TransactionStatus"), 1u);
        EXPECT_EQ(stack.morvendU("TransactionStartTime"), started) << "the transaction was started again";
        EXPECT_EQ(stack.morvend.countInOutput("the session goes on, with the transaction running since " +
                                              std::to_string(started)),
                  1u)
            << stack.morvend.output();
        EXPECT_EQ(stack.authorised(), 1u);
        EXPECT_EQ(stack.authorizedTag(), "TAG1");

        // The vehicle leaves: the session and the transaction end, gatewarden
        // withdraws TAG1's authorisation and tessard disables the board.
        const std::size_t disables = stack.tessard.count("disable");
        stack.vehicle(0, 0);
        ASSERT_TRUE(stack.reaches(Available)) << stack.morvend.output();
        EXPECT_EQ(stack.morvendU("ChargingSessionStatus"), 0u);
        EXPECT_EQ(stack.morvendU("TransactionStatus"), 0u);
        EXPECT_GE(stack.morvendU("TransactionStopTime"), started);
        EXPECT_TRUE(testtools::eventually([&] { return stack.authorised() == 0; }, 10s)) << stack.gatewarden.output();
        EXPECT_TRUE(testtools::eventually([&] { return stack.tessard.count("disable") > disables; }, 10s))
            << stack.tessard.output();

        // The next vehicle waits for an authorisation of its own.
        stack.vehicle(1, 0);
        EXPECT_TRUE(stack.reaches(Preparing)) << stack.morvend.output();
        ASSERT_TRUE(stack.tessard.polled());
        EXPECT_EQ(stack.authorised(), 0u);
        EXPECT_FALSE(stack.tessard.simulator().state().chargerEnabled);
    }
}

// The vehicle leaves while morvend is away: the next morvend ends the
// session and the transaction at once (and says so), and stores that.
TEST(MorvendRestart, EndsTheSessionThatEndedWhileItWasAway)
{
    Stack stack;
    ASSERT_TRUE(stack.charge());
    const std::uint32_t started = stack.morvendU("TransactionStartTime");
    stack.morvend.end(Ending::Killed);
    stack.vehicle(0, 0);
    ASSERT_TRUE(stack.tessard.polled());

    EXPECT_EQ(stack.restartMorvendAndReadAtOnce(), 0u);
    EXPECT_EQ(stack.morvend.status(1, 1), Available);
    EXPECT_EQ(stack.morvendU("TransactionStatus"), 0u);
    EXPECT_GE(stack.morvendU("TransactionStopTime"), started);
    EXPECT_EQ(stack.morvend.countInOutput("the transaction running since " + std::to_string(started) +
                                          " has ended: the session ended while morvend was away"),
              1u)
        << stack.morvend.output();

    // Stored as ended: a further restart holds nothing.
    stack.morvend.end(Ending::Killed);
    stack.morvend.start();
    EXPECT_EQ(stack.morvend.countInOutput("Stored session of PB 1 connector 1"), 0u) << stack.morvend.output();
    EXPECT_EQ(stack.morvendU("ChargingSessionStatus"), 0u);
}

// The Status values that morvend published for connector (1, 1) among
// `signals`, in order.
std::vector<std::uint32_t> publishedStatuses(const std::vector<SignalRecorder::Received>& signals)
{
    return changedValues<guint32>(signals, MorvendProcess::connectorPath(1, 1), "Status");
}

// tessard and morvend both restart (an update, a power cut; tessard owns its
// name only once the board answers): until tessard is back, morvend reports
// the session it stored, not the "no session" of a connector it knows
// nothing about, and publishes no state (not Unavailable in the middle of the
// transaction): a read of Status gives Initial. Its transaction is not
// known until tessard shows its vehicle: neither running (another car may be
// there) nor ended (it may go on). Then it takes the session up, and
// announces the transaction that a read did not get.
TEST(MorvendRestart, HoldsTheStoredSessionUntilTessardIsBack)
{
    Stack stack;
    ASSERT_TRUE(stack.charge());
    const std::uint32_t started = stack.morvendU("TransactionStartTime");
    stack.tessard.end(Ending::Killed);
    stack.morvend.end(Ending::Killed);
    SignalRecorder published(stack.bus.connect(), "org.freedesktop.DBus.Properties", "PropertiesChanged");
    stack.tessard.waitForGatewardenLongerThanAStart();

    EXPECT_EQ(stack.restartMorvendAndReadAtOnce(), 1u) << stack.morvend.output();
    EXPECT_EQ(stack.morvend.status(1, 1), Initial);
    for (const char* withheld : {"TransactionStatus", "TransactionStartTime"}) {
        SCOPED_TRACE(withheld);
        const auto read =
            testtools::getProperty(stack.bus.connect(), MorvendProcess::busName, MorvendProcess::connectorPath(1, 1),
                                   chargingInterface, withheld);
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.errorMessage, std::string(withheld) +
                                         " is not known yet: the stored transaction waits for tessard's VehicleSession");
    }
    // Past gatewarden's wait, long past MinimumStatusDuration: still held,
    // nothing published.
    ASSERT_TRUE(stack.morvend.waitForOutput("PB 1 connector 1: the stored session waits for tessard's values"))
        << stack.morvend.output();
    EXPECT_EQ(stack.morvend.status(1, 1), Initial);
    EXPECT_EQ(publishedStatuses(published.received()), std::vector<std::uint32_t>{});

    stack.tessard.start();
    EXPECT_TRUE(stack.reaches(Charging)) << stack.morvend.output();
    EXPECT_EQ(stack.morvendU("ChargingSessionStatus"), 1u);
    EXPECT_EQ(stack.morvendU("TransactionStatus"), 1u);
    EXPECT_EQ(stack.morvendU("TransactionStartTime"), started);
    EXPECT_TRUE(published.waitUntil([&](const std::vector<SignalRecorder::Received>& signals) {
        return changedValues<guint32>(signals, MorvendProcess::connectorPath(1, 1), "TransactionStartTime") ==
               std::vector<guint32>{started};
    })) << "the transaction, known now, was not announced: " << stack.morvend.output();
    EXPECT_EQ(stack.authorised(), 1u) << stack.tessard.output() << stack.gatewarden.output();
    // Charging is published once it has lasted MinimumStatusDuration; a
    // state left before is never published.
    EXPECT_TRUE(published.waitUntil([](const std::vector<SignalRecorder::Received>& signals) {
        return !publishedStatuses(signals).empty();
    })) << stack.morvend.output();

    stack.vehicle(0, 0);
    EXPECT_TRUE(stack.reaches(Available)) << stack.morvend.output();
    EXPECT_EQ(stack.morvendU("ChargingSessionStatus"), 0u);
    EXPECT_EQ(stack.morvendU("TransactionStatus"), 0u);
    EXPECT_TRUE(published.waitUntil([](const std::vector<SignalRecorder::Received>& signals) {
        const auto statuses = publishedStatuses(signals);
        return !statuses.empty() && statuses.back() == Available;
    })) << stack.morvend.output();
    const auto statuses = publishedStatuses(published.received());
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), Charging) << stack.morvend.output() << stack.tessard.output() << stack.gatewarden.output();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), Unavailable), 0) << "published in the transaction";
}

// A car that charges, swapped for another while tessard is away
// (Stack::swapWhileTessardIsAway); `published` records what morvend
// announces from the swap on.
class MorvendUnderASwap : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(stack.charge());
        published = std::make_unique<SignalRecorder>(stack.bus.connect(), "org.freedesktop.DBus.Properties",
                                                     "PropertiesChanged");
        started = stack.swapWhileTessardIsAway();
        ASSERT_NE(started, 0u);
    }
    // The TransactionStatus values announced since the swap, in order.
    std::vector<guint32> transactions() const
    {
        return changedValues<guint32>(published->received(), MorvendProcess::connectorPath(1, 1),
                                      "TransactionStatus");
    }

    Stack stack;
    std::unique_ptr<SignalRecorder> published;
    // The start time of the transaction of the car before.
    std::uint32_t started = 0;
};

// A car swapped in while tessard restarted: tessard, back, reports another
// vehicle at the connector and switches the charger off, and gatewarden
// ends the earlier car's authorisation; the new driver taps right after
// (before morvend may have read the returning tessard), and the new car
// draws as soon as the charger is on. The earlier transaction ends with the
// first of the two that morvend hears; the new car charges in a transaction
// of its own.
TEST_F(MorvendUnderASwap, ATapRightAfterTheWithdrawalChargesInATransactionOfItsOwn)
{
    stack.tessard.start();
    ASSERT_TRUE(testtools::eventually([&] { return stack.authorised() == 0; }, 20s, 1ms))
        << stack.tessard.output() << stack.gatewarden.output();
    ASSERT_EQ(stack.authorise("TAG2"), "");

    EXPECT_TRUE(stack.morvend.waitUntil(
        [&] { return stack.morvendU("TransactionStatus") == 1 && stack.morvendU("TransactionStartTime") > started; },
        20s))
        << "the earlier transaction went on: " << stack.morvend.output();
    EXPECT_TRUE(stack.reaches(Charging)) << stack.morvend.output();
    EXPECT_GE(stack.morvendU("TransactionStopTime"), started);
    EXPECT_EQ(stack.authorizedTag(), "TAG2");
    EXPECT_EQ(transactions(), (std::vector<guint32>{0, 1})) << stack.morvend.output();
}

// A car swapped in while tessard restarted, at a board that keeps drawing
// after tessard's disable (it carries it out late): morvend, stopped
// meanwhile, hears the returning tessard's reading of the new car charging
// and gatewarden's end of the earlier car's authorisation at once. The
// earlier transaction ends; nobody has authorised the current that still
// flows, so no transaction starts for it until the new driver taps; then
// the car charges in a transaction of its own.
TEST_F(MorvendUnderASwap, StartsNoTransactionForACarThatDrawsBeforeItsDriverTaps)
{
    stack.morvend.process().signal(SIGSTOP);
    stack.tessard.start();
    ASSERT_TRUE(testtools::eventually([&] { return stack.authorised() == 0; }, 20s, 1ms))
        << stack.tessard.output() << stack.gatewarden.output();
    ASSERT_TRUE(stack.tessard.polled());
    stack.morvend.process().signal(SIGCONT);

    // morvend has taken the end of the earlier car's authorisation and
    // tessard's reading of the new car, in the order they came: either
    // ended the transaction at once.
    ASSERT_TRUE(stack.reaches(Finishing)) << stack.morvend.output();
    EXPECT_EQ(stack.morvend.countInOutput("the transaction running since " + std::to_string(started) + " has ended"),
              1u)
        << stack.morvend.output();
    EXPECT_EQ(stack.morvend.countInOutput("a vehicle at a charger that is on without an authorisation ("), 1u)
        << stack.morvend.output();
    EXPECT_EQ(stack.morvendU("TransactionStatus"), 0u) << "a transaction nobody authorised: " << stack.morvend.output();
    EXPECT_GE(stack.morvendU("TransactionStopTime"), started);
    // The board carries out the disable; the car still waits.
    stack.vehicle(2, 0);
    ASSERT_TRUE(stack.tessard.polled());
    EXPECT_EQ(stack.morvend.status(1, 1), Finishing);
    EXPECT_EQ(stack.morvendU("TransactionStatus"), 0u) << stack.morvend.output();

    const std::size_t enables = stack.tessard.count("enable");
    ASSERT_EQ(stack.authorise("TAG2"), "");
    ASSERT_TRUE(testtools::eventually([&] { return stack.tessard.count("enable") > enables; }, 20s))
        << stack.tessard.output();
    stack.vehicle(2, 2);
    EXPECT_TRUE(stack.reaches(Charging)) << stack.morvend.output();
    EXPECT_TRUE(stack.morvend.waitUntil([&] { return stack.morvendU("TransactionStatus") == 1; }, 20s))
        << stack.morvend.output();
    EXPECT_GT(stack.morvendU("TransactionStartTime"), started);
    EXPECT_EQ(stack.authorizedTag(), "TAG2");
    EXPECT_EQ(transactions(), (std::vector<guint32>{0, 1})) << stack.morvend.output();
}

// morvend owns its name only once it has read what it stored: held in that
// read, it has no owner and answers nothing.
TEST(MorvendRestart, OwnsItsNameOnlyOnceItsStoredSessionsAreLoaded)
{
    testtools::PrivateBus bus;
    MorvendProcess morvend(bus);
    testtools::HeldFile held(morvend.state.path("sessions.json"));
    morvend.testtools::DaemonProcess::start({}, false);
    ASSERT_TRUE(held.opened()) << morvend.output();
    EXPECT_FALSE(bus.nameOwner(MorvendProcess::busName).has_value());
    held.release(storedTransaction());
    ASSERT_TRUE(bus.waitForOwner(MorvendProcess::busName)) << morvend.output();
    // No tessard: the stored session is reported as stored.
    EXPECT_EQ(morvend.getU(MorvendProcess::connectorPath(1, 1), chargingInterface, "ChargingSessionStatus"), 1u);
    EXPECT_EQ(morvend.getU(MorvendProcess::connectorPath(1, 1), chargingInterface, "TransactionStartTime"),
              1700000000u);
    EXPECT_EQ(morvend.stop(), 0);
}

}  // namespace restart
