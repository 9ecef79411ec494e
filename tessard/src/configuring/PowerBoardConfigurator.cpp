#include "tessard/src/configuring/PowerBoardConfigurator.hpp"

#include "tessard/src/configuring/PowerBoardConfigurationValues.hpp"
#include "tessard/src/setup/PowerBoardSetup.hpp"

#include <functional>

namespace PowerBoardManager {

namespace {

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
    loadValue<std::uint32_t>("CommunicationTimeout");
    loadValue<std::uint32_t>("UponLostComState");
    loadValue<std::int32_t>("UponLostComCurrentLimit");
    loadValue<bool>("UponEvDisconnectDisabled");
    loadValue<double>("DimmingFactor");
    loadValue<std::int32_t>("OperatorCurrentLimit");
    loadValue<std::int32_t>("AsymmetricCurrentLimit");
    loadValue<std::uint32_t>("GridType");
    loadValue<std::uint32_t>("InstallationRegion");
    loadValue<std::uint32_t>("RandomisedDelay");
    loadValue<bool>("SkipRandomisedDelay");
}

void Configurator::applySettings(const std::vector<configuring::Setting>& settings)
{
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
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callbacks = callbacks_;
    }
    for (const auto& callback : callbacks)
        callback();  // an empty one throws std::bad_function_call
}

}  // namespace PowerBoardManager
