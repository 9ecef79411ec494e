#pragma once

#include <kex/ChargePlatform.hpp>
#include <kex/InfoRecords.hpp>
#include <kex/StatusRecords.hpp>

#include <map>
#include <string>

// Board records built the way the command handler builds them: a reply text
// run through libkex's frame interpreter (CRC check off). Each builder starts
// from a complete reply; `changes` replaces the value of a key, and the value
// "-" leaves the key out.
namespace tessardtest {

using Changes = std::map<std::string, std::string>;

// "status_ext" reply; with a region, the variant that reads "NP" and "VT".
Kex::EvseStatusExtended evseStatus(const Changes& changes = {});
Kex::EvseStatusExtended evseStatus(const Changes& changes, Kovanta_ChargePlatform::InstallationRegionCode region);
Kex::ConfigStatusExtended configStatus(const Changes& changes = {});
Kex::VersionInfo versionInfo(const Changes& changes = {});
Kex::BasicInfo basicInfo(const std::string& revision, bool crc);
// "charge" reply: total and last energy in kWh.
Kex::ChargeInfo chargeInfo(const std::string& totalKWh, const std::string& lastKWh);
// "statistics" reply: energies in kWh and the two counters.
Kex::Statistics statistics(const std::string& totalKWh, const std::string& lastKWh, unsigned plugCycles,
                           unsigned chargeCycles);

}  // namespace tessardtest
