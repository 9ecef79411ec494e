#pragma once

#include "tessard/src/datastore/PowerBoardConfiguration.hpp"

#include <kex/InfoRecords.hpp>
#include <kex/StatusRecords.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The names of the values that differ between an old and a new record, in
// the fixed order in which the D-Bus side and the PowerBoard expect them.
// Unit values compare their numbers only, never their unit texts.
namespace PowerBoardManager::ChangedKeys {

// "pbSoftwareVersion", "evseSystemType", "evseSerialNumber",
// "evseMaxAmpereSupported", "pbKexRevision".
std::vector<std::string> versionKeys(const Kex::VersionInfo& old, const Kex::VersionInfo& now);

// "ConfigStatusExtended.comTimeout" ... "ConfigStatusExtended.randomisedDelayRange"
// (19 keys, "CurrentLimit" and "dimFactor" among them).
std::vector<std::string> configKeys(const Kex::ConfigStatusExtended& old, const Kex::ConfigStatusExtended& now);

// "ChargerState" ... "NumberPhases" (12 keys). Push buttons, system time,
// temperatures and voltage tolerances are never reported.
std::vector<std::string> evseKeys(const Kex::EvseStatusExtended& old, const Kex::EvseStatusExtended& now);

// "TotalCharge", "LastCharge", "ChargeInfo.PlugCycles", "ChargeInfo.chargeCycles".
std::vector<std::string> chargeKeys(const Kex::ChargeInfo& old, const Kex::ChargeInfo& now);

// "PowerBoardConfiguration.<field>" for every field that holds a value in
// both records and differs; an item added or removed is not listed.
std::vector<std::string> configurationKeys(const PowerBoardConfiguration& old, const PowerBoardConfiguration& now);

// The board's number of phases: numberOfPhases when the board reports one,
// else the count of phase voltages above 0 mV.
std::uint32_t numberOfPhases(const Kex::EvseStatusExtended& status);

}  // namespace PowerBoardManager::ChangedKeys
