#pragma once

#include <kex/ChargePlatform.hpp>
#include <kex/Units.hpp>

#include <cstdint>
#include <set>
#include <string>

// Records of the configuration, identity and energy-counter replies. Plain
// values: copyable, owning their texts and sets. Unit values of a default
// record hold 0 and an empty unit text.
namespace Kex {

// Reply to "getcfg" (keyed).
struct ConfigStatus {
    Units::Time comTimeout;       // "TO", s
    Units::Time statusInterval;   // "SI", s
    bool crcIsEnabled = false;    // "CS"
    bool pushButtonIsEnabled = false;                 // "PB"
    bool chargerIsEnabledAfterLostCom = false;        // not "DC" (the board reports "disabled")
    bool chargerIsEnabledAfterVehDisconnect = false;  // not "DD"
    Units::Time randomisedDelayRange;                 // "RDR", s
};

// Soft DIP switches; also the argument of setSoftDipSwitches.
struct SoftDipSwitches {
    Units::Current maxAllowedCurrentLimit;      // mA
    Units::Current maxAllowedAsymCurrentLimit;  // mA
    std::uint32_t gridType = 2;                 // 0 IT, 1 TT/TN, 2 physical DIP switches
};

// Reply to "getcfg_ext" (keyed). Begins with the fields of ConfigStatus.
struct ConfigStatusExtended {
    Units::Time comTimeout;                           // "TO", s
    Units::Time statusInterval;                       // "SI", s
    bool crcIsEnabled = false;                        // "ACS"
    bool pushButtonIsEnabled = false;                 // "PB"
    bool chargerIsEnabledAfterLostCom = false;        // not "DC"
    bool chargerIsEnabledAfterVehDisconnect = false;  // not "DD"
    Units::Time randomisedDelayRange;                 // "RDR", s
    bool crcIsSet = true;                             // "SCS"
    Units::Current currentLimit;                      // "CL", tenths of an ampere
    Units::Current defaultCurrentLimitSet;            // "SDCL", whole amperes
    Units::Current defaultCurrentLimitActive;         // "ADCL", whole amperes
    Units::Current dipSwitch;                         // "DMC", whole amperes
    Units::Percent dimFactor;                         // "DF", %
    bool comTimeoutActive = false;                    // "TA"
    std::set<Kovanta_ChargePlatform::ComBoardStatus> comBoardStatus;  // "CBS", set bits
    bool ackIsActive = true;                          // "ACK"
    SoftDipSwitches softDipSwitches;                  // "SD", whole amperes and grid type
};

// Reply to "?" (keyed).
struct VersionInfo {
    std::string softwareVersion;                                                            // "SW"
    Kovanta_ChargePlatform::EvseSystemType systemType = Kovanta_ChargePlatform::EvseSystemType{1};  // "ST"
    std::string serialNumber;                                                               // "S#"
    Units::Current maxAmpere;  // "MA", whole amperes (tenths in the status replies)
    Kovanta_ChargePlatform::KexRevision kexRevision = Kovanta_ChargePlatform::KexRevision::Rev0AC;  // "BR"
};

// Reply to "getbasicinfo" (keyed).
struct BasicInfo {
    Kovanta_ChargePlatform::KexRevision kexRevision = Kovanta_ChargePlatform::KexRevision::Rev0AC;  // "BR"
    bool crcIsEnabled = true;                                                                // "CS"
};

// Reply to "charge" (positional: two energies) and to "statistics"
// (positional: two energies and two counts).
struct ChargeInfo {
    Units::Energy totalCharge;  // reported kWh x 3600000
    Units::Energy lastCharge;   // reported kWh x 3600000
    std::uint64_t plugCycles = 0;
    std::uint64_t chargeCycles = 0;
};
using Statistics = ChargeInfo;

// Log texts of the records. toString(VersionInfo) throws Kex::StateUnknown
// for a system type or revision without a name.
std::string toString(const ConfigStatus& status);
std::string toString(const ConfigStatusExtended& status);
std::string toString(const SoftDipSwitches& switches);
std::string toString(const ChargeInfo& info);
std::string toString(const VersionInfo& info);

}  // namespace Kex
