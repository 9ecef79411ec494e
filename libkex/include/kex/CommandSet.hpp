#pragma once

#include <kex/ChargePlatform.hpp>

#include <map>
#include <string>
#include <utility>

// The KEX command set and the name tables that translate the board's texts.
// All tables are built when the library is loaded and never change.
namespace Kex {

enum class CommandType : int {
    Enable = 0,
    Disable = 1,
    PushButtonControl = 2,
    DisableAfterLostCommunication = 3,
    DisableAfterVehicleDisconnect = 4,
    Crc = 5,
    WakeEv = 6,
    ResetOrientation = 7,
    WarmBoot = 8,
    SetCommunicationTimeout = 9,
    SetCurrentLimit = 10,
    SetDefaultCurrentLimit = 11,
    SetStreamedStatusInterval = 12,
    GetChargeInfo = 13,
    GetConfigStatus = 14,
    GetEvseStatus = 15,
    GetVersionInfo = 16,
    CommunicationTimeoutControl = 17,
    GetConfigStatusExtended = 18,
    GetEvseStatusExtended = 19,
    SetComBoardStatus = 20,
    SetDimmingFactor = 21,
    NotifySystemTime = 22,
    GetBasicInfo = 23,
    Acknowledgment = 24,
    GetStatistics = 25,
    SetSoftDipSwitches = 26,
    UnlockConnector = 27,
    SetVoltageTolerances = 28,
    SetRandomisedDelayRange = 29,
    CancelRandomisedDelay = 30,
};

// Word each command is sent as; case-sensitive (31 entries).
extern const std::map<CommandType, std::string> commandNames;

// Two-letter system codes of the board and "Unknown" (nine entries each way).
extern const std::map<std::string, Kovanta_ChargePlatform::EvseSystemType> nameToEvseSystemType;
extern const std::map<Kovanta_ChargePlatform::EvseSystemType, std::string> evseSystemTypeToName;

// Revision names ("02E", ..., "0AE") and "Unknown" (ten entries each way).
extern const std::map<std::string, Kovanta_ChargePlatform::KexRevision> nameToKexRevision;
extern const std::map<Kovanta_ChargePlatform::KexRevision, std::string> kexRevisionToName;

// Push-button value of the status responses (0 to 3) to its two flags:
// bit 0 sets the first (start button), bit 1 the second (stop button).
extern const std::map<unsigned int, std::pair<bool, bool>> pushButtonStates;

// Lookups in the tables above; each throws Kex::StateUnknown when the key is
// not in its table.
Kovanta_ChargePlatform::KexRevision kexRevisionFromName(const std::string& name);
const std::string& kexRevisionName(Kovanta_ChargePlatform::KexRevision revision);
Kovanta_ChargePlatform::EvseSystemType evseSystemTypeFromName(const std::string& name);
const std::string& evseSystemTypeName(Kovanta_ChargePlatform::EvseSystemType type);
const std::string& commandName(CommandType type);

}  // namespace Kex
