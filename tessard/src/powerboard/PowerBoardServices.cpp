// The operations of the PowerBoard's views: forwards to the data store and
// the communication handler, and the limits.

#include "tessard/src/powerboard/PowerBoard.hpp"

#include "tessard/src/setup/PowerBoardSetup.hpp"

#include <kex/Limits.hpp>
#include "framework/Logger.hpp"

#include <stdexcept>
#include <utility>

namespace PowerBoardManager {

namespace {

// The line voltage a power limit is converted with.
const Units::Voltage nominalVoltage{230000};

// "<number> <unit>", e.g. "16000 mA".
template <typename Quantity>
std::string text(const Quantity& quantity)
{
    return std::to_string(quantity.value) + " " + quantity.unit;
}

}  // namespace

void PowerBoard::registerEvseStateObserver(Interfaces::Generic::EvseStateObserver* observer)
{
    if (observer != nullptr)
        observers_.registerEvseStateObserver(observer);
}

void PowerBoard::unregisterEvseStateObserver(Interfaces::Generic::EvseStateObserver* observer)
{
    if (observer != nullptr)
        observers_.unregisterEvseStateObserver(observer);
}

// --- ConnectorStatus ---------------------------------------------------------

void PowerBoard::unlockConnector() { handler_->unlockConnector(); }
Kovanta_ChargePlatform::ChargerState PowerBoard::getChargerState() { return store_->getChargerState(); }
Kovanta_ChargePlatform::PilotState PowerBoard::getPilotState() { return store_->getPilotState(); }
Units::Current PowerBoard::getCurrentLimit() { return store_->getCurrentLimit(); }
Units::Current PowerBoard::getActiveCurrentLimit() { return store_->getActiveCurrentLimit(); }
Units::Power PowerBoard::getTotalPowerConsumption() { return store_->getTotalPowerConsumption(); }
Units::Energy PowerBoard::getAccumulatedEnergy() { return store_->getAccumulatedEnergy(); }
Units::Time PowerBoard::getChargeTime() { return store_->getChargeTime(); }
Units::Energy PowerBoard::getTotalCharge() { return store_->getTotalCharge(); }

Units::Energy PowerBoard::getLastCharge()
{
    // Both are read first: each throws while its record is missing.
    const Units::Energy last = store_->getLastCharge();
    const Units::Energy running = store_->getAccumulatedEnergy();
    return last.value == 0 ? running : last;
}

Units::Frequency PowerBoard::getFrequency() { return store_->getFrequency(); }

std::vector<Units::Voltage> PowerBoard::getActualVoltage()
{
    return {store_->getVoltageL1(), store_->getVoltageL2(), store_->getVoltageL3()};
}

std::vector<Units::Current> PowerBoard::getActualCurrent()
{
    return {store_->getCurrentL1(), store_->getCurrentL2(), store_->getCurrentL3()};
}

std::vector<Units::Power> PowerBoard::getActualRealPower()
{
    return {store_->getPowerL1(), store_->getPowerL2(), store_->getPowerL3()};
}

std::uint32_t PowerBoard::getPlugCycleCounter() { return 0; }
std::uint32_t PowerBoard::getChargingSessionCounter() { return 0; }
std::uint32_t PowerBoard::getNumberOfPhases() { return store_->getNumberPhases(); }
Units::Current PowerBoard::getDeratingMaxAmpere() { return store_->getDeratingMaxAmpere(); }
std::uint32_t PowerBoard::getAvailabilityState() { return availability_.getAvailabilityState(); }
bool PowerBoard::isAvailabilityChangeScheduled() { return availability_.isAvailabilityChangeScheduled(); }
std::string PowerBoard::getVehicleSession() { return vehicleSession_.current(); }
void PowerBoard::onChargingSessionStatusChanged(std::uint32_t status) { availability_.onChargingSessionStatusChanged(status); }
void PowerBoard::onConnectorStatusChanged(std::uint32_t status) { availability_.onConnectorStatusChanged(status); }
void PowerBoard::registerChangedKeysCallback(ChangedKeysCallback callback) { changedKeysCallbacks_.add(std::move(callback)); }

// --- OCPP, reboot and system-time views -------------------------------------

Units::Energy PowerBoard::getChargedEnergyTotal() { return store_->getTotalCharge(); }
void PowerBoard::triggerPowerBoardReset()
{
    const auto before = std::chrono::steady_clock::now();
    handler_->triggerPowerBoardReset();
    // It starts anew: its charger off and its limit again, and the set-up after it.
    onResetEvidence("it was reset on request", before);
}
void PowerBoard::notifySystemTimeUpdated() { handler_->notifySystemTimeUpdated(); }

// --- PowerBoardStatus --------------------------------------------------------

std::vector<Units::Temperature> PowerBoard::getTemperatures() { return store_->getTemperatures(); }
std::string PowerBoard::getSoftwareVersion() { return store_->getPbSoftwareVersion(); }
std::string PowerBoard::getHardwareVersion() { return {}; }
std::string PowerBoard::getSerialNumber() { return store_->getEvseSerialNumber(); }
Units::Current PowerBoard::getMaxCurrentLimit() { return store_->getEvseMaxAmpereSupported(); }
std::uint32_t PowerBoard::getMaxNumberPhases() { return getNumberOfPhases(); }
Units::Current PowerBoard::getDipSwitch() { return store_->getDipSwitch(); }
Kovanta_ChargePlatform::EvseSystemType PowerBoard::getSystemType() { return store_->getEvseSystemType(); }

// --- ComBoardStatus ----------------------------------------------------------

void PowerBoard::addComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus flag)
{
    handler_->addComBoardStatus(flag);
    handler_->triggerUpdateConfigStatus();
}

void PowerBoard::removeComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus flag)
{
    handler_->removeComBoardStatus(flag);
    handler_->triggerUpdateConfigStatus();
}

void PowerBoard::setBluetoothConnected() { addComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus::BluetoothConnected); }

void PowerBoard::setBluetoothDisconnected()
{
    removeComBoardStatus(Kovanta_ChargePlatform::ComBoardStatus::BluetoothConnected);
}

void PowerBoard::addSettingHook(std::function<void()> hook) { PowerBoardSetup::addSettingHook(std::move(hook)); }

std::set<Kovanta_ChargePlatform::ComBoardStatus> PowerBoard::getComBoardStatus() { return store_->getComBoardStatus(); }

// --- Configuration -----------------------------------------------------------

std::map<Glib::ustring, Glib::VariantBase> PowerBoard::getConfiguration(const std::vector<std::string>& keys)
{
    return configuration_.getConfiguration(keys);
}

void PowerBoard::setConfiguration(const std::map<Glib::ustring, Glib::VariantBase>& values)
{
    configuration_.setConfiguration(values);
}

void PowerBoard::addConfigurationCallback(std::function<void()> callback) { configuration_.addCallback(std::move(callback)); }

// --- Charging_PowerBoardServices ---------------------------------------------

void PowerBoard::resetCurrentLimit()
{
    // The library's maximum as the board last reported it; sent even when
    // the board already has it.
    PowerBoardSetup::setCurrentLimit(Kex::maxCurrentLimit());
}

void PowerBoard::setPowerLimit(const Units::Power& power)
{
    const std::uint32_t phases = getNumberOfPhases();
    if (phases == 0)
        throw std::logic_error("No phases detected. Would set limit to 0.0_A");
    // Watts over the nominal volts, in mA, truncated; then shared by the phases.
    const double total_mA = (power.value / 1000.0) / (nominalVoltage.value / 1000.0) * 1000.0;
    const Units::Current total(total_mA);
    const Units::Current perPhase(total.value / static_cast<std::int64_t>(phases));
    WALLBOX_LOG(LOG_INFO, "Setting power limit via current limit: %s, %s", text(power).c_str(),
                 text(perPhase).c_str());
    setCurrentLimit(perPhase);
}

void PowerBoard::setCurrentLimit(const Units::Current& current)
{
    const Units::Current maximum = getMaximumCurrentLimit();
    Units::Current value = current;
    if (current > maximum) {
        value = maximum;
        WALLBOX_LOG(LOG_INFO, "Given current limit is to high, using max allowed: %s", text(maximum).c_str());
    }
    // The active limit as the board acknowledged or reported it last: a
    // limit acknowledged counts before its read-back (lumend asks the same
    // limit twice in a row, for the station and for the connector).
    if (PowerBoardSetup::holdsCurrentLimit(value)) {
        WALLBOX_LOG(LOG_INFO, "no need to set CurrentLimit as active CurrentLimit is equal");
        // Still the limit the board must keep: one that loses it gets it again.
        PowerBoardSetup::keepCurrentLimit(value);
        return;
    }
    WALLBOX_LOG(LOG_INFO, "Setting current limit: %s", text(value).c_str());
    applyCurrentLimit(value);
}

void PowerBoard::applyCurrentLimit(const Units::Current& current)
{
    // Below the library's minimum of 6000 mA the board is sent 0: charging pauses.
    const Units::Current maximum = getMaximumCurrentLimit();
    PowerBoardSetup::setCurrentLimit(current < maximum ? current : maximum);
}

Units::Current PowerBoard::getCombinedStaticCurrentLimit() { return store_->getCombinedStaticCurrentLimit(); }
Units::Current PowerBoard::getMaximumCurrentLimit() { return store_->getCombinedStaticCurrentLimit(); }
void PowerBoard::onAuthorisation(const Charging::GatewardenAuthorisation& authorisation)
{
    // Judged against the identity read last, which may already be published
    // (and bound to by gatewarden) before the stream that read it hands it on.
    followVehicleSession();
    availability_.onAuthorisation(authorisation);
}
void PowerBoard::onAuthorisationWaitOver() { availability_.onAuthorisationWaitOver(); }
void PowerBoard::onAuthorizerPresence(bool present) { availability_.onAuthorizerPresence(present); }

void PowerBoard::holdForAuthorisation() { handler_->holdOrdinaryCommands(); }

void PowerBoard::releaseForAuthorisation() { handler_->releaseOrdinaryCommands(); }
std::uint32_t PowerBoard::changeAvailability(std::uint32_t state) { return availability_.changeAvailability(state); }
void PowerBoard::skipRandomisedDelay() { handler_->setSkipRandomisedDelay(); }

// Through the charger's switch: the "disable" the board's next exchange, no
// "enable" decided before it going out after it, and the charger off until
// gatewarden reports another authorisation or the connector is read empty.
void PowerBoard::disableCharger() { availability_.switchOffNow(); }

// Through the charger's switch, the one way "enable" goes out: the limit
// right before and right after it.
void PowerBoard::enableCharger() { availability_.enableCharger(); }

Units::Voltage PowerBoard::getVoltageL1() { return store_->getVoltageL1(); }
Units::Voltage PowerBoard::getVoltageL2() { return store_->getVoltageL2(); }
Units::Voltage PowerBoard::getVoltageL3() { return store_->getVoltageL3(); }
Units::Current PowerBoard::getCurrentL1() { return store_->getCurrentL1(); }
Units::Current PowerBoard::getCurrentL2() { return store_->getCurrentL2(); }
Units::Current PowerBoard::getCurrentL3() { return store_->getCurrentL3(); }

// --- State2Issues ------------------------------------------------------------

std::vector<Issue> PowerBoard::getIssues() { return issues_.getIssues(); }
void PowerBoard::setNewIssuesCallback(IssuesCallback callback) { issues_.setNewIssuesCallback(std::move(callback)); }
void PowerBoard::setClearedIssuesCallback(IssuesCallback callback) { issues_.setClearedIssuesCallback(std::move(callback)); }

}  // namespace PowerBoardManager
