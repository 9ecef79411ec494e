#pragma once

#include "tessard/src/configuring/Configurator.hpp"
#include "tessard/src/datastore/DataStorageManager.hpp"

#include <cstdint>
#include <string>
#include <vector>

// The checks and effects of the power board's configuration keys on the
// data store's configuration record. Each call validates the value, changes
// the record in one step and reports the changed keys through the store
// ("PowerBoardConfiguration.<field>" for fields that had a value before).
// A value that fails its check throws and leaves the record unchanged; a
// key that the overload does not know changes nothing.
namespace PowerBoardManager {

// "UponEvDisconnectDisabled", "VoltageTolerancesActive", "SkipRandomisedDelay".
void setConfigurationValue(DataStorageManager& store, const std::string& key, bool value);

// "CommunicationTimeout" (any), "UponLostComState" (0, 1), "InstallationRegion"
// (0, 1, 2; also sets both tolerances to the region's pair), "GridType"
// (0, 1; 2 clears), "RandomisedDelay" (any, s). Out of range:
// std::out_of_range "Value for <key> is out of range.". "DimmingFactor":
// std::invalid_argument (it must be a double).
void setConfigurationValue(DataStorageManager& store, const std::string& key, std::uint32_t value);

// "OperatorCurrentLimit" (0 clears, else 6000-32000 mA), "AsymmetricCurrentLimit"
// (0 clears, else 16000-80000 mA), "UponLostComCurrentLimit" (6000-32000 mA);
// outside: std::out_of_range "value (V) is out of range (MIN-MAX)" with the
// value as given. "DimmingFactor": std::invalid_argument.
void setConfigurationValue(DataStorageManager& store, const std::string& key, std::int32_t value);

// "DimmingFactor" (1.0-100.0 %), "PositiveTolerance" and "NegativeTolerance"
// (exactly the recorded region's value); outside (NaN included):
// std::out_of_range "value (V) is out of range (MIN-MAX)" with the value as
// given, e.g. "value (0.5) is out of range (1-100)".
void setConfigurationValue(DataStorageManager& store, const std::string& key, double value);

// The values of one SetConfiguration, in their order, in one change of the
// record: all of them take effect, or none does. A refused value throws
// configuring::InvalidConfiguration with a text that names its key (the
// check's own text, or "<key>: " and that text). A text value changes
// nothing.
void setConfigurationValues(DataStorageManager& store, const std::vector<configuring::Setting>& settings);

}  // namespace PowerBoardManager
