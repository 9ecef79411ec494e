/*
 * Connects the power board's stored configuration with the data store and with the board set-up.
 * Construction loads the stored keys first and then registers five set-up steps as callbacks. The
 * setters and applySettings pass values on to the checking functions, which write them into the
 * record. configurationUpdated then runs the callbacks in the order they were added. The callback
 * list is shared state guarded by mutex_.
 */
#include "tessard/src/configuring/PowerBoardConfigurator.hpp"

#include "tessard/src/configuring/PowerBoardConfigurationValues.hpp"
#include "tessard/src/setup/PowerBoardSetup.hpp"

#include <kex/Exceptions.hpp>
#include "framework/Logger.hpp"

#include <exception>
#include <functional>

namespace PowerBoardManager {

namespace {

// Wraps a set-up step as a callback. The instance is looked up at each call, not here, so the
// set-up may be created after this configurator.
std::function<void()> onSetup(void (PowerBoardSetup::*step)())
{
    return [step] {
        const auto setup = PowerBoardSetup::getInstance();
        if (!setup)
            throw InitializationMissing();
        ((*setup).*step)();
    };
}

}  // namespace

Configurator::Configurator(const std::string& path, std::shared_ptr<DataStorageManager> dataStore,
                           const configuring::FileStoreSettings& settings)
    : configuring::Configurator(path, settings), dataStore_(std::move(dataStore))
{
    // dataStore_ is already initialised here, which the setters rely on. As a virtual call made in
    // this constructor's body, it runs this class's loadConfiguration.
    loadConfiguration();
    addCallback(onSetup(&PowerBoardSetup::applyFallbackCurrentLimit));
    addCallback(onSetup(&PowerBoardSetup::applyDimmingFactor));
    addCallback(onSetup(&PowerBoardSetup::applySoftDipSwitches));
    addCallback(onSetup(&PowerBoardSetup::applyVoltageTolerances));
    addCallback(onSetup(&PowerBoardSetup::applyRandomisedDelay));
}

Configurator::~Configurator() = default;

void Configurator::addCallback(std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.push_back(std::move(callback));
}

void Configurator::loadConfiguration()
{
    // The type given for each key has to match the setConfigurationValue overload that knows the
    // key.
    loadValue<std::uint32_t>("CommunicationTimeout");
    loadValue<std::uint32_t>("UponLostComState");
    loadValue<std::int32_t>("UponLostComCurrentLimit");
    loadValue<bool>("UponEvDisconnectDisabled");
    loadValue<double>("DimmingFactor");
    loadValue<std::int32_t>("OperatorCurrentLimit");
    loadValue<std::int32_t>("AsymmetricCurrentLimit");
    loadValue<std::uint32_t>("GridType");
    // Applying a region also records both of its tolerances, although neither tolerance key is
    // read here.
    loadValue<std::uint32_t>("InstallationRegion");
    loadValue<std::uint32_t>("RandomisedDelay");
    loadValue<bool>("SkipRandomisedDelay");
}

void Configurator::applySettings(const std::vector<configuring::Setting>& settings)
{
    // Handing over the whole list, not value by value through the setters, is what makes the
    // change all or nothing.
    setConfigurationValues(*dataStore_, settings);
}

void Configurator::setUIntValue(const std::string& key, std::uint32_t value)
{
    setConfigurationValue(*dataStore_, key, value);
}

void Configurator::setIntValue(const std::string& key, std::int32_t value)
{
    setConfigurationValue(*dataStore_, key, value);
}

void Configurator::setDoubleValue(const std::string& key, double value)
{
    setConfigurationValue(*dataStore_, key, value);
}

void Configurator::setBoolValue(const std::string& key, bool value)
{
    setConfigurationValue(*dataStore_, key, value);
}

void Configurator::setStringValue(const std::string&, const std::string&) {}

void Configurator::configurationUpdated()
{
    // The callbacks run from a copy, with the lock released. A callback may therefore call
    // addCallback without deadlocking on mutex_, and what it adds first runs at the next update.
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callbacks = callbacks_;
    }
    // Each callback brings its own settings to the board: one that fails
    // leaves the others to run. A refused value is a configuration fault
    // that the caller cannot mend by calling again; it is logged and the
    // configuration polls report it. Other failures (the link, a board not
    // read yet) reach the caller once all callbacks have run.
    std::exception_ptr firstFailure;
    for (const auto& callback : callbacks) {
        try {
            if (!callback)
                throw std::bad_function_call();
            callback();
        } catch (const Kex::OutOfRange& refused) {
            // Handlers are tried in order, so this one stands first: a refused value is logged and
            // does not become firstFailure.
            WALLBOX_LOG(LOG_ERR, "Configuration not applied to the PowerBoard: %s", refused.what());
        } catch (const std::exception& failure) {
            // If the second and fourth callbacks fail here, both are logged and the second one's
            // exception is rethrown with its original type after the loop.
            WALLBOX_LOG(LOG_ERR, "Applying the configuration to the PowerBoard failed: %s", failure.what());
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
    }
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}

}  // namespace PowerBoardManager
