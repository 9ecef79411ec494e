/*
 * Passes charger requests to the board services and configuration requests to the configurator
 * built in the constructor. The router keeps no charging state of its own, so its answers come
 * from those two at call time.
 */
#include "tessard/src/charging/ChargingSignalRouter.hpp"

#include "tessard/src/configuring/StateDirectory.hpp"

namespace Charging {

namespace {

constexpr std::uint32_t available = 1;
constexpr std::uint32_t unavailable = 0;

}  // namespace

// The directory is resolved before the configurator is built; if either step throws, no router
// exists and the board has not been called.
ChargingSignalRouter::ChargingSignalRouter(Charging_PowerBoardServices& board, const std::string& stateDirectory,
                                           const configuring::FileStoreSettings& settings)
    : board_(board),
      configurator_(std::make_shared<Configurator>(configuring::stateDirectory(stateDirectory) + "/corvane.conf",
                                                   settings))
{
}

ChargingSignalRouter::~ChargingSignalRouter() = default;

std::uint32_t ChargingSignalRouter::enableCharger() { return board_.changeAvailability(available); }
std::uint32_t ChargingSignalRouter::disableCharger() { return board_.changeAvailability(unavailable); }
void ChargingSignalRouter::transactionStarted() {}
void ChargingSignalRouter::transactionStopped() {}
// Maps to the board's disableCharger(); this class's own disableCharger() goes through
// changeAvailability(0) instead.
void ChargingSignalRouter::disableChargerNow() { board_.disableCharger(); }

bool ChargingSignalRouter::isVehicleConnected()
{
    // Tested by exclusion: any state but NoVehicle counts as connected, even one added later.
    return board_.getPilotState() != Kovanta_ChargePlatform::PilotState::NoVehicle;
}

std::map<Glib::ustring, Glib::VariantBase> ChargingSignalRouter::getConfiguration(const std::vector<std::string>& keys)
{
    return configurator_->getConfiguration(keys);
}

void ChargingSignalRouter::setConfiguration(const std::map<Glib::ustring, Glib::VariantBase>& values)
{
    configurator_->setConfiguration(values);
}

}  // namespace Charging
