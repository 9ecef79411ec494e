// The morvend binary with the real tessard on the power-board simulator and
// a peer that owns its name but answers none of morvend's reads: one that
// serves nothing (as one that ends, restarts or hangs between morvend's look
// at its owner and the reads), or a real one that hangs (SIGSTOP). morvend
// waits for neither: it owns its name within its own start, and what the
// peer did not answer is unknown (not "not authorised, free charging on",
// not "no vehicle") until the peer answers.
#include "FakeService.hpp"
#include "GatewardenProcess.hpp"
#include "MorvendProcess.hpp"
#include "StoredTransaction.hpp"
#include "TessardProcess.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <peers/FakeGatewarden.hpp>

// Named: the file is compiled in one batch with others of its target.
namespace unreadpeer {

using namespace std::chrono_literals;

enum Status : std::uint32_t {
    Initial = 0,
    Preparing = 2,
    Charging = 3,
};

const char* const chargingInterface = "com.kovanta.State2.Charging";

TEST(UnreadGatewarden, DecidesNothingOnWhatItCouldNotRead)
{
    struct Case {
        const char* name;
        bool storedTransaction;  // a transaction of this boot in sessions.json
        std::uint32_t authorised;  // ChargingAuthStatus of the gatewarden that answers
        Status before;
        std::uint32_t transactionBefore;
        std::uint32_t transactionAfter;
    };
    const Case cases[] = {
        // Nobody is known to authorise the energy: the car waits, no
        // transaction starts, and none when gatewarden says "not authorised".
        {"nothing stored", false, 0, Preparing, 0, 0},
        // The stored transaction goes on (its authorisation is checked when
        // gatewarden answers) and stays with the authorisation that comes.
        {"a transaction of this boot", true, 1, Charging, 1, 1},
    };
    // One board for both: a car that draws current throughout.
    testtools::PrivateBus bus;
    tessardtest::TessardProcess tessard(bus, [](kexsim::BoardState& board) {
        board.pilotState = 2;
        board.chargerState = 2;
    });
    tessard.start();
    ASSERT_TRUE(tessard.caughtUp()) << tessard.output();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto silent = std::make_unique<testtools::FakeService>(bus.address(), testtools::FakeGatewarden::name);
        silent->ownName();
        MorvendProcess morvend(bus);
        if (c.storedTransaction)
            morvend.state.write("sessions.json", storedTransaction());
        morvend.start();
        const auto value = [&](const char* property) {
            return morvend.getU(MorvendProcess::connectorPath(1, 1), chargingInterface, property);
        };
        ASSERT_TRUE(morvend.waitForOutput("of OBJ: /com/kovanta/Gatewarden1 IF: com.kovanta.Config1 failed"))
            << morvend.output();
        if (c.storedTransaction) {
            EXPECT_TRUE(morvend.waitForOutput("the session goes on, with the transaction running since " +
                                              std::to_string(storedTransactionStart) +
                                              " (gatewarden's authorisation is checked when it comes)"))
                << morvend.output();
        }
        EXPECT_EQ(morvend.status(1, 1), c.before) << morvend.output();
        EXPECT_EQ(value("ChargingSessionStatus"), 1u);
        EXPECT_EQ(value("TransactionStatus"), c.transactionBefore) << morvend.output();

        // A gatewarden that answers comes.
        silent.reset();
        testtools::FakeGatewardenOptions options;
        options.joinBus = false;
        testtools::FakeGatewarden gatewarden(bus.address(), options);
        gatewarden.setChargingAuthStatus(1, c.authorised);
        gatewarden.join();
        ASSERT_TRUE(morvend.waitForOutput("FSM: Received event { 'ChargingAuthStatus': " +
                                          std::to_string(c.authorised) +
                                          " 'AuthorizedSession': '' 'PresentValues': 1 }"))
            << morvend.output();
        EXPECT_EQ(morvend.status(1, 1), c.before);
        EXPECT_EQ(value("TransactionStatus"), c.transactionAfter) << morvend.output();
        if (c.storedTransaction) {
            EXPECT_EQ(value("TransactionStartTime"), storedTransactionStart);
        }
        EXPECT_EQ(morvend.stop(), 0);
    }
}

// A peer that owns its name and hangs (its main loop waits on something
// else, here SIGSTOP) when morvend starts: morvend owns its name within its
// own start time (a synchronous read would wait 25 s for each value), shows
// what it read of the other peer, and reads the hung one when it answers.
TEST(HungPeer, MorvendOwnsItsNameAndReadsThePeerWhenItAnswers)
{
    struct Case {
        const char* name;
        bool tessardHangs;  // else gatewarden
        Status whileHung;
        const char* afterwards;  // logged once the peer answered
    };
    const Case cases[] = {
        // The vehicle waits: nothing is known to authorise it.
        {"gatewarden", false, Preparing, "FSM: Received event { 'ChargingAuthStatus': 0 'AuthorizedSession': "},
        // Nothing is known of the connector: no state.
        {"tessard", true, Initial,
         "FSM: Received event { 'AvailabilityState': 1 'ChargerState': 0 'CurrentLimit': 32000 'PilotState': 1 "
         "'VehicleSession': '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testtools::PrivateBus bus;
        tessardtest::TessardProcess tessard(bus, [](kexsim::BoardState& board) {
            board.pilotState = 1;
            board.chargerState = 0;
        });
        tessard.start();
        ASSERT_TRUE(tessard.caughtUp()) << tessard.output();
        GatewardenProcess gatewarden(bus);
        gatewarden.start(false);
        testtools::DaemonProcess& hung = c.tessardHangs ? static_cast<testtools::DaemonProcess&>(tessard) : gatewarden;
        hung.process().signal(SIGSTOP);

        MorvendProcess morvend(bus);
        morvend.start();  // waits for the name (at most 20 s)
        EXPECT_TRUE(morvend.waitForOutput("Not every peer answered within")) << morvend.output();
        EXPECT_EQ(morvend.status(1, 1), c.whileHung) << morvend.output();

        hung.process().signal(SIGCONT);
        EXPECT_TRUE(morvend.waitForOutput(c.afterwards, 20s)) << morvend.output();
        EXPECT_TRUE(morvend.waitUntil([&] { return morvend.status(1, 1) == Preparing; })) << morvend.output();
        EXPECT_EQ(morvend.stop(), 0);
        EXPECT_EQ(gatewarden.stop(), 0);
        EXPECT_EQ(tessard.stop(), 0);
    }
}

}  // namespace unreadpeer
