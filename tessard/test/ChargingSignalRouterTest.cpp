// The charging signal router on a PowerBoard on the power-board simulator:
// enable and disable as availability changes, the reboot side, and the
// charging configuration "corvane.conf".

#include "tessard/src/charging/ChargingSignalRouter.hpp"

#include "PowerBoardOnSimulator.hpp"

#include <kex/ChargePlatform.hpp>

#include <cstdlib>
#include <optional>
#include <stdexcept>

using namespace std::chrono_literals;
using tessardtest::Lines;

namespace {

class Router : public tessardtest::PowerBoardOnSimulator {
protected:
    // The router takes the running PowerBoard by reference, so start() comes first. The log is
    // cleared last, so that sent() shows what the test itself causes and not the start-up traffic.
    void startRouter()
    {
        start();
        router = std::make_unique<Charging::ChargingSignalRouter>(
            *powerBoard, directory.path("state"), configuring::FileStoreSettings{1h, directory.path("defaults")});
        simulator->clearRequests();
    }
    void TearDown() override { router.reset(); }  // before the PowerBoard

    std::unique_ptr<Charging::ChargingSignalRouter> router;
};

}  // namespace

TEST_F(Router, EnableAndDisableChangeTheAvailability)
{
    startRouter();
    powerBoard->onAuthorisation({0});
    // Lets the charger's reaction to the authorisation finish before the log is cleared below; a
    // late frame would otherwise count as the router's.
    powerBoard->awaitChargerFollowed();
    powerBoard->onChargingSessionStatusChanged(0);
    simulator->clearRequests();
    // The result tells when the change takes effect: 1 for at once, as here without a session, 0
    // for scheduled, as in the session further down.
    EXPECT_EQ(router->disableCharger(), 1u);
    EXPECT_EQ(powerBoard->getAvailabilityState(), 0u);
    EXPECT_EQ(sent({"enable", "disable"}), (Lines{"disable"}));

    // Not authorised: available, and the charger stays off.
    EXPECT_EQ(router->enableCharger(), 1u);
    EXPECT_EQ(powerBoard->getAvailabilityState(), 1u);
    // The log runs on since the last clear, so the second "disable" is the one from
    // enableCharger().
    EXPECT_EQ(sent({"enable", "disable"}), (Lines{"disable", "disable"}));

    // During a session the change waits for its end; enabling cancels it.
    powerBoard->onChargingSessionStatusChanged(1);
    EXPECT_EQ(router->disableCharger(), 0u);
    EXPECT_TRUE(powerBoard->isAvailabilityChangeScheduled());
    EXPECT_EQ(router->enableCharger(), 1u);
    EXPECT_FALSE(powerBoard->isAvailabilityChangeScheduled());
    EXPECT_EQ(powerBoard->getAvailabilityState(), 1u);

    // Preparing: refused.
    powerBoard->onChargingSessionStatusChanged(0);
    powerBoard->onConnectorStatusChanged(2);
    EXPECT_THROW(router->disableCharger(), std::logic_error);
    EXPECT_EQ(powerBoard->getAvailabilityState(), 1u);

    // The transaction calls leave the charger's switch alone: the list is still the two entries
    // from above.
    router->transactionStarted();
    router->transactionStopped();
    EXPECT_EQ(sent({"enable", "disable"}), (Lines{"disable", "disable"}));
}

TEST_F(Router, TheRebootSideDisablesAtOnceAndTellsWhetherAVehicleIsConnected)
{
    startRouter();
    powerBoard->onAuthorisation({1});
    powerBoard->awaitChargerFollowed();
    powerBoard->onChargingSessionStatusChanged(1);
    simulator->clearRequests();
    // Unlike disableCharger(), which would be scheduled during this session, this switches off
    // immediately and leaves the availability at 1 with nothing scheduled.
    router->disableChargerNow();
    EXPECT_EQ(sent({"enable", "disable"}), (Lines{"disable"}));
    EXPECT_EQ(powerBoard->getAvailabilityState(), 1u);
    EXPECT_FALSE(powerBoard->isAvailabilityChangeScheduled());

    EXPECT_FALSE(router->isVehicleConnected());
    for (const int pilot : {1, 2, 0}) {
        SCOPED_TRACE(pilot);
        simulator->modify([pilot](kexsim::BoardState& board) { board.pilotState = pilot; });
        // The PowerBoard learns of the simulator's new pilot state with a delay, so the router is
        // asked after the value has arrived. Ending on 0 shows that the answer also goes back to
        // false.
        ASSERT_TRUE(reached([&] { return static_cast<int>(powerBoard->getPilotState()) == pilot; }));
        EXPECT_EQ(router->isVehicleConnected(), pilot != 0);
    }
}

TEST_F(Router, ServesTheChargingConfigurationOfItsOwnFile)
{
    // Has to exist before the router is constructed. It declares the key as "u", which is why the
    // gint32 value below is refused although the number is the same.
    directory.write("defaults/corvane.conf", R"([{"key": "MaxSessions", "type": "u", "value": 1}])");
    startRouter();
    router->setConfiguration({{"MaxSessions", Glib::Variant<guint32>::create(4)}});
    // An unknown key is left out of the answer instead of failing the call, hence one value for
    // two keys.
    const auto values = router->getConfiguration({"MaxSessions", "Unknown"});
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(Glib::VariantBase::cast_dynamic<Glib::Variant<guint32>>(values.at("MaxSessions")).get(), 4u);
    EXPECT_THROW(router->setConfiguration({{"MaxSessions", Glib::Variant<gint32>::create(4)}}),
                 configuring::InvalidConfiguration);
    // The board's configuration is another file.
    EXPECT_EQ(powerBoard->getConfiguration({"MaxSessions"}).size(), 0u);

    router.reset();  // stores the pending change
    EXPECT_NE(directory.read("state/corvane.conf").find("\"value\" : 4"), std::string::npos);
}

TEST_F(Router, CannotBeCreatedWithoutAStateDirectory)
{
    create();
    const char* set = std::getenv("STATE_DIRECTORY");
    // Copied before the variable is removed, because the pointer from getenv need not stay valid
    // after that. An unset variable gives nullopt, as a std::string cannot be made from a null
    // pointer.
    const std::optional<std::string> saved = set ? std::optional<std::string>(set) : std::nullopt;
    ::unsetenv("STATE_DIRECTORY");
    EXPECT_THROW(Charging::ChargingSignalRouter unplaced(*powerBoard), std::logic_error);
    // The environment belongs to the whole process, so later tests need the old value back; a
    // variable that was unset stays unset.
    if (saved)
        ::setenv("STATE_DIRECTORY", saved->c_str(), 1);
}
