#pragma once

#include "tessard/src/configuring/Configurator.hpp"
#include "tessard/src/datastore/DataStorageManager.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace PowerBoardManager {

// The power board's configuration "tessard.conf" (in the state directory;
// defaults from the defaults directory). Its keys are validated and written
// into the data store's configuration record (see
// PowerBoardConfigurationValues.hpp); the board set-up brings them to the
// board.
//
// At construction eleven keys are read and applied: CommunicationTimeout,
// UponLostComState, UponLostComCurrentLimit, UponEvDisconnectDisabled,
// DimmingFactor, OperatorCurrentLimit, AsymmetricCurrentLimit, GridType,
// InstallationRegion, RandomisedDelay, SkipRandomisedDelay (a key in
// neither file gets a null entry). VoltageTolerancesActive,
// PositiveTolerance and NegativeTolerance can only be set, and only when an
// entry for them exists in one of the files.
//
// A SetConfiguration is all or nothing: its values are checked and written
// into the record in one change (PowerBoardConfigurationValues), and a value
// outside its range refuses the whole call with InvalidConfiguration.
//
// After every accepted SetConfiguration the callbacks run in order: first
// the board set-up's applyFallbackCurrentLimit, applyDimmingFactor,
// applySoftDipSwitches, applyVoltageTolerances and applyRandomisedDelay
// (through PowerBoardSetup::getInstance, InitializationMissing without
// one), then those added with addCallback. Every callback runs, also when
// an earlier one failed. A value the library refuses (Kex::OutOfRange) is
// logged and does not fail the call; the first other error (a board command
// failing, InvalidData while the board has not been read) reaches the caller
// after the values were stored and all callbacks have run.
class Configurator : public configuring::Configurator {
public:
    // Throws what loading throws: a stored value that fails its check (the
    // configuration cannot be used then), std::invalid_argument for an
    // empty path.
    Configurator(const std::string& path, std::shared_ptr<DataStorageManager> dataStore,
                 const configuring::FileStoreSettings& settings = {});
    ~Configurator() override;

    // Appends a callable run after every accepted SetConfiguration.
    void addCallback(std::function<void()> callback);

protected:
    void applySettings(const std::vector<configuring::Setting>& settings) override;
    void loadConfiguration() override;
    void setUIntValue(const std::string& key, std::uint32_t value) override;
    void setIntValue(const std::string& key, std::int32_t value) override;
    void setDoubleValue(const std::string& key, double value) override;
    void setBoolValue(const std::string& key, bool value) override;
    void setStringValue(const std::string& key, const std::string& value) override;
    void configurationUpdated() override;

private:
    std::mutex mutex_;  // guards callbacks_
    std::vector<std::function<void()>> callbacks_;
    const std::shared_ptr<DataStorageManager> dataStore_;
};

}  // namespace PowerBoardManager
