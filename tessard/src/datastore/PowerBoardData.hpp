#pragma once

#include "tessard/src/datastore/PowerBoardConfiguration.hpp"

#include <kex/ChargePlatform.hpp>
#include <kex/InfoRecords.hpp>
#include <kex/StatusRecords.hpp>

#include <optional>

namespace PowerBoardManager {

// Everything the data store holds: the last record of each kind the board
// reported (absent until the first one) and the configuration record.
struct PowerBoardData {
    std::optional<Kex::VersionInfo> versionInfo;
    std::optional<Kex::ConfigStatusExtended> configStatus;
    std::optional<Kex::EvseStatusExtended> evseStatus;
    std::optional<Kex::ChargeInfo> chargeInfo;  // a Kex::Statistics is kept the same way
    PowerBoardConfiguration configuration;
};

// Whether a board of KEX revision `revision` answers "statistics", whose
// reply carries its plug-cycle and charge-cycle counts: from 0AB on. Older
// boards (and a revision "Unknown") answer only "charge", without counts.
inline bool reportsStatistics(Kovanta_ChargePlatform::KexRevision revision)
{
    return revision > Kovanta_ChargePlatform::KexRevision::Rev0AA;
}

}  // namespace PowerBoardManager
