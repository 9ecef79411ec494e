#pragma once

#include <kex/ChargePlatform.hpp>
#include <kex/Units.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Records of the two status responses ("status", "status_ext"). Plain values:
// copyable, owning their lists. Unit values of a default record hold 0 and an
// empty unit text.
namespace Kex {

// Voltage tolerances; also the argument of setVoltageTolerances.
struct VoltageTolerances {
    bool active = false;                  // whether tolerance checking is active
    Units::Percent positiveTolerance;     // permitted voltage excess
    Units::Percent negativeTolerance;     // permitted voltage shortfall
};

// Reply to "status" (positional: 12 numbers single-phase, 14 three-phase).
struct EvseStatus {
    std::int32_t chargerState = 0;  // Kovanta_ChargePlatform::ChargerState as reported
    std::int32_t pilotState = -1;   // Kovanta_ChargePlatform::PilotState as reported
    std::vector<Kovanta_ChargePlatform::PowerBoardError> faultCodes;  // set bits, ascending
    Units::Current deratingMaxAmpere;  // reported tenths of an ampere x 100
    Units::Voltage voltageL1;          // reported tenths of a volt x 100
    Units::Current currentL1;          // reported tenths of an ampere x 100
    Units::Current currentL2;          // 0 mA in a single-phase frame
    Units::Current currentL3;          // 0 mA in a single-phase frame
    Units::Power power;                // reported watts x 1000
    Units::Frequency frequency;        // reported hundredths of a hertz x 10
    Units::Energy sessionEnergy;       // reported Ws
    Units::Time sessionTime;           // reported s
    bool startButtonPushed = false;    // bit 0 of the push-button value
    bool stopButtonPushed = false;     // bit 1 of the push-button value
    bool resetButtonPushed = false;    // push-button value not 0
    std::uint32_t skipRandomisedDelayPushed = 0;
};

// Reply to "status_ext" (keyed). Begins with the fields of EvseStatus.
struct EvseStatusExtended {
    std::int32_t chargerState = 0;  // "ES"
    std::int32_t pilotState = -1;   // "PS"
    std::vector<Kovanta_ChargePlatform::PowerBoardError> faultCodes;  // "FC"
    Units::Current deratingMaxAmpere;  // "MA", tenths of an ampere
    Units::Voltage voltageL1;          // "V1", tenths of a volt
    Units::Current currentL1;          // "C1", tenths of an ampere
    Units::Current currentL2;          // "C2"
    Units::Current currentL3;          // "C3"
    Units::Power power;                // "PW", watts
    Units::Frequency frequency;        // "FQ", hundredths of a hertz
    Units::Energy sessionEnergy;       // "EG", Ws
    Units::Time sessionTime;           // "CT", s
    bool startButtonPushed = false;    // "BS" bit 0
    bool stopButtonPushed = false;     // "BS" bit 1
    bool resetButtonPushed = false;    // "BS" not 0
    std::uint32_t skipRandomisedDelayPushed = 0;  // "RDC"
    Units::Voltage voltageL2;          // "V2", tenths of a volt
    Units::Voltage voltageL3;          // "V3"
    Units::Power powerL1;              // "P1", milliwatts (not watts as "PW")
    Units::Power powerL2;              // "P2"
    Units::Power powerL3;              // "P3"
    Units::Time systemTime;            // "ST", s
    std::vector<Units::Temperature> temperatures;  // "TP", hundredths of a degree
    std::uint32_t numberOfPhases = 0;              // "NP", region variant only
    VoltageTolerances voltageTolerances;           // "VT", tenths of a percent, region variant only
};

// Log texts of the records: one "Name: value" line per field.
std::string toString(const EvseStatus& status);
std::string toString(const EvseStatusExtended& status);

}  // namespace Kex
