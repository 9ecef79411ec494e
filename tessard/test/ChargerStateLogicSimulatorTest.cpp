// The availability logic switching the simulated board's charger through
// the real command handler.

#include "tessard/src/availability/ChargerStateLogic.hpp"
#include "tessard/src/communication/KexCommunicationHandler.hpp"

#include "SwitchPath.hpp"

#include <Eventually.hpp>
#include <JournalCapture.hpp>
#include <kexsim/PowerBoardSimulator.hpp>
#include <TempDirectory.hpp>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using PowerBoardManager::ChargerStateLogic;
using PowerBoardManager::CommunicationConfig;
using PowerBoardManager::DataStorageManager;
using PowerBoardManager::KexCommunicationHandler;

TEST(ChargerStateLogicOnSimulator, AChangeInASessionWaitsForItsEndAndSurvivesARestart)
{
    testtools::JournalCapture journal;
    testtools::TempDirectory directory;
    kexsim::SimulatorOptions options;
    options.initialState.systemType = "HM";
    kexsim::PowerBoardSimulator simulator(options);
    auto store = std::make_shared<DataStorageManager>();
    KexCommunicationHandler handler(store, simulator.devicePath(), CommunicationConfig{5, 1500, 5, 0});
    handler.triggerUpdateVersionInfo();
    const std::string stateFile = directory.path("availabilityState");

    {
        ChargerStateLogic logic(stateFile, tessardtest::switchPath(handler));
        logic.onAuthorisation({1});
        ASSERT_TRUE(simulator.waitForCommand("enable", 5s));
        logic.onChargingSessionStatusChanged(1);
        simulator.clearRequests();

        EXPECT_EQ(logic.changeAvailability(0), 0u);
        logic.onChargingSessionStatusChanged(0);
        ASSERT_TRUE(simulator.waitForCommand("disable", 5s));
        // The EVSE status read after the command reaches the store.
        ASSERT_TRUE(simulator.waitForCommand("status_ext", 5s));
        // The follower may switch the charger off for the change that is due
        // before the session's waiter carries the change out: a stop before
        // that keeps it scheduled for the next start instead.
        ASSERT_TRUE(testtools::eventually([&] { return logic.getAvailabilityState() == 0u; }));
    }
    EXPECT_EQ(directory.read("availabilityState"), "0");

    // After a restart the board set-up's hook disables the charger again.
    ChargerStateLogic restarted(stateFile, tessardtest::switchPath(handler));
    EXPECT_EQ(restarted.getAvailabilityState(), 0u);
    simulator.clearRequests();
    restarted.reapplyAvailability();
    EXPECT_TRUE(simulator.waitForCommand("disable", 5s));
}
