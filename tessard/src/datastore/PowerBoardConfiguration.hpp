#pragma once

#include <kex/ChargePlatform.hpp>
#include <kex/Units.hpp>

#include <cstdint>
#include <optional>

namespace PowerBoardManager {

// The board configuration that tessard itself maintains (the keys of
// "tessard.conf"). Each item is absent until configured; the data store's
// getters give the defaults of absent items. Changed keys are
// "PowerBoardConfiguration." followed by the field name.
struct PowerBoardConfiguration {
    std::optional<std::uint32_t> communicationTimeout;
    std::optional<std::uint32_t> uponLostComState;         // 0 disabled, 1 enabled after a lost link
    std::optional<Units::Current> uponLostComCurrentLimit;
    std::optional<bool> uponEvDisconnectDisabled;
    std::optional<Units::Percent> dimmingFactor;
    std::optional<Units::Current> operatorCurrentLimit;
    std::optional<Units::Current> asymmetricCurrentLimit;
    std::optional<std::uint32_t> gridType;                 // 0 IT, 1 TT/TN, 2 physical DIP switches
    std::optional<std::int32_t> updateIntervalChargeInfo;  // ms
    std::optional<std::int32_t> updateIntervalConfig;      // ms
    std::optional<std::int32_t> updateIntervalEvseStatus;  // ms
    std::optional<Kovanta_ChargePlatform::InstallationRegionCode> installationRegion{
        Kovanta_ChargePlatform::InstallationRegionCode::WIDE_RANGE_INPUT_VOLTAGE};
    std::optional<bool> voltageTolerancesActive;
    std::optional<Units::Percent> positiveTolerance;
    std::optional<Units::Percent> negativeTolerance;
    std::optional<std::uint32_t> randomisedDelay;  // s
    std::optional<bool> skipRandomisedDelay;
};

}  // namespace PowerBoardManager
