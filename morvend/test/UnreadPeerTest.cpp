// The morvend binary with the real tessard on the power-board simulator,
// under a car that draws current, and a gatewarden that owns its name but
// answers none of morvend's reads (as one that ends, restarts or hangs
// between morvend's look at its owner and the reads): what gatewarden did
// not answer is unknown, not "not authorised, free charging on", until a
// gatewarden that answers comes.
#include "FakeService.hpp"
#include "MorvendProcess.hpp"
#include "TessardProcess.hpp"
#include "framework/BootId.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <peers/FakeGatewarden.hpp>

// Named: the file is compiled in one batch with others of its target.
namespace unreadpeer {

using namespace std::chrono_literals;

enum Status : std::uint32_t {
    Preparing = 2,
    Charging = 3,
};

const char* const chargingInterface = "com.kovanta.State2.Charging";
constexpr std::uint32_t storedStart = 1700000000;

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
            morvend.state.write("sessions.json",
                                R"({"BootId": ")" + framework::currentBootId() + R"(", "Connectors": [
                {"PowerBoard": "1", "Connector": "1", "ChargingSessionStatus": "1", "TransactionStatus": "1",
                 "TransactionStartTime": ")" + std::to_string(storedStart) + R"(", "TransactionStopTime": "0"}]})");
        morvend.start();
        const auto value = [&](const char* property) {
            return morvend.getU(MorvendProcess::connectorPath(1, 1), chargingInterface, property);
        };
        ASSERT_TRUE(morvend.waitForOutput("Failed to get configuration option FreeCharging")) << morvend.output();
        if (c.storedTransaction) {
            EXPECT_TRUE(morvend.waitForOutput("the session goes on, with the transaction running since " +
                                              std::to_string(storedStart) +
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
                                          std::to_string(c.authorised) + " 'PresentValues': 1 }"))
            << morvend.output();
        EXPECT_EQ(morvend.status(1, 1), c.before);
        EXPECT_EQ(value("TransactionStatus"), c.transactionAfter) << morvend.output();
        if (c.storedTransaction) {
            EXPECT_EQ(value("TransactionStartTime"), storedStart);
        }
        EXPECT_EQ(morvend.stop(), 0);
    }
}

}  // namespace unreadpeer
