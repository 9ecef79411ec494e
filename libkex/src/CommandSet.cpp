/*
 * Holds the name tables of the command set and the lookups between names and enumerators. Three
 * tables are written out by name or command, two more are derived from them by inverted(), and the
 * small public functions all go through lookUp(), so a value without an entry ends in
 * StateUnknown. The tables are const and shared by the whole process. They are built during static
 * initialisation, so static initialisers of other source files must not rely on them being ready.
 */
#include <kex/CommandSet.hpp>

#include <kex/Exceptions.hpp>

namespace Kex {

using Kovanta_ChargePlatform::EvseSystemType;
using Kovanta_ChargePlatform::KexRevision;

// A command without an entry here compiles, but commandName() throws StateUnknown for it.
const std::map<CommandType, std::string> commandNames = {
    {CommandType::Enable, "enable"},
    {CommandType::Disable, "disable"},
    {CommandType::PushButtonControl, "pb_ctrl"},
    {CommandType::DisableAfterLostCommunication, "oasaas"},
    {CommandType::DisableAfterVehicleDisconnect, "adud"},
    {CommandType::Crc, "crc"},
    {CommandType::WakeEv, "wake_ev"},
    {CommandType::ResetOrientation, "rst_ct_dir"},
    {CommandType::WarmBoot, "varm_boot"},
    {CommandType::SetCommunicationTimeout, "timeout"},
    {CommandType::SetCurrentLimit, "curr_lim"},
    {CommandType::SetDefaultCurrentLimit, "curr_lim_def"},
    {CommandType::SetStreamedStatusInterval, "stream"},
    {CommandType::GetChargeInfo, "charge"},
    {CommandType::GetConfigStatus, "getcfg"},
    {CommandType::GetEvseStatus, "status"},
    {CommandType::GetVersionInfo, "?"},
    {CommandType::CommunicationTimeoutControl, "tocfg"},
    {CommandType::GetConfigStatusExtended, "getcfg_ext"},
    {CommandType::GetEvseStatusExtended, "status_ext"},
    {CommandType::SetComBoardStatus, "comstatus"},
    {CommandType::SetDimmingFactor, "dimfactor"},
    {CommandType::NotifySystemTime, "systime"},
    {CommandType::GetBasicInfo, "getbasicinfo"},
    {CommandType::Acknowledgment, "ack"},
    {CommandType::GetStatistics, "statistics"},
    {CommandType::SetSoftDipSwitches, "softdip"},
    {CommandType::UnlockConnector, "unlock"},
    {CommandType::SetVoltageTolerances, "voltageTolerance"},
    {CommandType::SetRandomisedDelayRange, "setrnddelayrange"},
    {CommandType::CancelRandomisedDelay, "cancelrnddelay"},
};

// Names and enumerators must stay one to one, because evseSystemTypeToName is derived from this
// table.
const std::map<std::string, EvseSystemType> nameToEvseSystemType = {
    {"Unknown", EvseSystemType::Unknown},
    {"HM", EvseSystemType::Home},
    {"HP", EvseSystemType::HomePlus},
    {"BS", EvseSystemType::Business},
    {"BP", EvseSystemType::BusinessPlus},
    {"PU", EvseSystemType::Public},
    {"PD", EvseSystemType::PublicDuo},
    {"FL", EvseSystemType::Fleet},
    {"FX", EvseSystemType::FleetExpress},
};

// "Unknown" is an ordinary entry: that text gives KexRevision::Unknown, while an unlisted one such
// as "02F" throws StateUnknown. Matching is exact, including case.
const std::map<std::string, KexRevision> nameToKexRevision = {
    {"Unknown", KexRevision::Unknown},
    {"02E", KexRevision::Rev02E},
    {"02D", KexRevision::Rev02D},
    {"02G", KexRevision::Rev02G},
    {"02H", KexRevision::Rev02H},
    {"0AA", KexRevision::Rev0AA},
    {"0AB", KexRevision::Rev0AB},
    {"0AC", KexRevision::Rev0AC},
    {"0AD", KexRevision::Rev0AD},
    {"0AE", KexRevision::Rev0AE},
};

namespace {

// Swaps keys and values. If two keys share a value, emplace() keeps the first in key order: with
// both "HM" and "HX" mapped to Home, Home would be named "HM".
template <typename Key, typename Value>
std::map<Value, Key> inverted(const std::map<Key, Value>& table)
{
    std::map<Value, Key> result;
    for (const auto& [key, value] : table)
        result.emplace(value, key);
    return result;
}

// The result refers into the table, so pass only tables that outlive its use, such as the
// constants here.
template <typename Map, typename Key>
const typename Map::mapped_type& lookUp(const Map& table, const Key& key)
{
    const auto found = table.find(key);
    if (found == table.end())
        throw StateUnknown();
    return found->second;
}

}  // namespace

// Built from their inverses above; the tables are defined in this file in
// this order, so the sources are complete when these are initialised.
const std::map<EvseSystemType, std::string> evseSystemTypeToName = inverted(nameToEvseSystemType);
const std::map<KexRevision, std::string> kexRevisionToName = inverted(nameToKexRevision);

// Bit 0 of the key gives the first flag and bit 1 the second, so 2 means {false, true}. Values
// above 3 have no entry.
const std::map<unsigned int, std::pair<bool, bool>> pushButtonStates = {
    {0, {false, false}},
    {1, {true, false}},
    {2, {false, true}},
    {3, {true, true}},
};

KexRevision kexRevisionFromName(const std::string& name) { return lookUp(nameToKexRevision, name); }

const std::string& kexRevisionName(KexRevision revision) { return lookUp(kexRevisionToName, revision); }

EvseSystemType evseSystemTypeFromName(const std::string& name) { return lookUp(nameToEvseSystemType, name); }

const std::string& evseSystemTypeName(EvseSystemType type) { return lookUp(evseSystemTypeToName, type); }

const std::string& commandName(CommandType type) { return lookUp(commandNames, type); }

}  // namespace Kex
