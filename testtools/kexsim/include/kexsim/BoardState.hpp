#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kexsim {

// Everything the simulated power board knows, in the units it uses on the
// wire (the field name carries the unit): a test sets exactly the numbers the
// board will send, and the controller's scaling is what gets checked.
//
// The comment of each field names the reply key that carries it and the
// command that changes it. The initializers are the board's factory state.
struct BoardState {
    // Identity: reply to "?" and "getbasicinfo".
    std::string softwareVersion = "4.2.0";  // "SW"
    std::string systemType = "Unknown";     // "ST" of "?": the system-type code as text
    std::string serialNumber = "SIM0000001";  // "S#"
    std::uint32_t maxCurrent_A = 32;        // "MA" of "?", whole amperes
    std::string revision = "0AD";           // "BR": KEX revision name; gates newer commands and keys

    // Status: reply to "status" (positional) and "status_ext" (keyed).
    std::int32_t chargerState = 0;          // "ES"
    std::int32_t pilotState = 0;            // "PS"
    std::uint64_t faultCodes = 0;           // "FC": bit n set = fault n
    std::uint32_t deratingMaxCurrent_dA = 320;  // "MA" of the status replies, tenths of an ampere
    std::uint32_t numberOfPhases = 3;       // "NP"; 1 gives the 12-number "status" and no L2/L3 keys
    std::array<std::uint32_t, 3> voltage_dV{2300, 2300, 2300};  // "V1".."V3", tenths of a volt
    std::array<std::uint32_t, 3> current_dA{0, 0, 0};           // "C1".."C3", tenths of an ampere
    std::array<std::uint32_t, 3> phasePower_mW{0, 0, 0};        // "P1".."P3", milliwatts
    std::uint32_t power_W = 0;              // "PW", watts
    std::uint32_t frequency_cHz = 5000;     // "FQ", hundredths of a hertz
    std::uint64_t sessionEnergy_Ws = 0;     // "EG"
    std::uint64_t sessionTime_s = 0;        // "CT"
    std::uint32_t pushButtons = 0;          // "BS": bit 0 start, bit 1 stop (sent as set, even above 3)
    std::uint32_t skipRandomisedDelay = 0;  // "RDC"; "cancelrnddelay" sets 1
    std::uint64_t systemTime_s = 0;         // "ST" of "status_ext"; "systime"
    // False: a board without a clock, which acknowledges "systime" but keeps
    // its "ST" as it is (0 from its boot on).
    bool clockKept = true;
    std::vector<std::int32_t> temperatures_cC{2500};  // "TP", hundredths of a degree; empty omits the key
    bool voltageTolerancesActive = false;   // "voltageTolerance" first number; not reported
    std::uint32_t positiveTolerance_dPct = 130;  // "VT" first number, tenths of a percent
    std::uint32_t negativeTolerance_dPct = 180;  // "VT" second number

    // Energy counters: reply to "charge" (two numbers) and "statistics" (four).
    std::uint64_t totalEnergy_Wh = 0;       // sent as kWh with three decimals
    std::uint64_t lastChargeEnergy_Wh = 0;  // sent as kWh with three decimals
    std::uint64_t plugCycles = 0;           // one more at every plug-in (pilot from 0 to another state)
    std::uint64_t chargeCycles = 0;

    // Configuration: reply to "getcfg" and "getcfg_ext".
    std::uint32_t comTimeout_s = 60;        // "TO"; "timeout"
    bool comTimeoutActive = false;          // "TA"; "tocfg"
    std::uint32_t statusInterval_s = 0;     // "SI"; "stream"; above 0 the board streams "status" frames
    bool crcActive = true;                  // "CS" / "ACS": frames carry and need a CRC now
    bool crcSet = true;                     // "SCS": "crc" sets it; becomes crcActive at the next boot
    bool ackActive = true;                  // "ACK": action commands are answered with "RSP_OK" now
    bool ackSet = true;                     // "ack" sets it; becomes ackActive at the next boot
    bool pushButtonEnabled = false;         // "PB"; "pb_ctrl"
    bool disabledAfterLostCom = false;      // "DC"; "oasaas"
    bool disabledAfterVehicleDisconnect = false;  // "DD"; "adud"
    std::uint32_t currentLimit_dA = 320;    // "CL", tenths of an ampere; "curr_lim"
    // False: a faulty board that acknowledges "curr_lim" (after its range
    // check) and keeps the limit it has.
    bool currentLimitTaken = true;
    std::uint32_t defaultCurrentLimit_A = 32;        // "SDCL"; "curr_lim_def"
    std::uint32_t activeDefaultCurrentLimit_A = 32;  // "ADCL": the set default, taken over at boot
    std::uint32_t dipSwitchCurrent_A = 32;  // "DMC"
    std::uint32_t dimFactor_pct = 100;      // "DF"; "dimfactor"
    std::uint64_t comBoardStatus = 0;       // "CBS"; "comstatus"
    std::uint32_t softDipMaxCurrent_A = 0;  // "SD" first number; "softdip"
    std::uint32_t softDipAsymCurrent_A = 0; // "SD" second number
    std::uint32_t softDipGridType = 2;      // "SD" third number: 0 IT, 1 TT/TN, 2 physical DIP switches
    std::uint32_t randomisedDelayRange_s = 0;  // "RDR"; "setrnddelayrange"

    // Not reported; changed by the action commands, read by tests.
    bool chargerEnabled = false;            // "enable" / "disable"
    // Set by tests: "disable" also makes "ES" 0, as a board reports the
    // charger it has switched off (idle); off (the factory state), "ES"
    // stays as the test set it.
    bool disableIdlesCharger = false;
    // The factory state: an enabled charger under a vehicle ("PS" not 0)
    // reports itself ready ("ES" 1) while "ES" is 0, and "disable" takes a
    // ready charger back to idle (0), as a board reports the enable it has.
    // Off (set by tests): a faulty board whose "ES" stays as the test sets
    // it, whatever its enable.
    bool chargerShowsEnable = true;
    // Set by tests: a vehicle that charges whenever the board lets it.
    // While one is at the connector ("PS" not 0) and no scripted session
    // runs, an enabled charger has it draw ("PS" 2, "ES" 2, each phase the
    // smallest of the current limit, the derating maximum and the DIP-switch
    // current) and a disabled one stops it ("PS" 1, "ES" 0, no current), as
    // after a reboot. Off (the factory state), they stay as the test sets them.
    bool vehicleFollowsCharger = false;
    std::uint32_t evWakeUps = 0;            // "wake_ev" count
    std::uint32_t orientationResets = 0;    // "rst_ct_dir" count
    std::uint32_t connectorUnlocks = 0;     // "unlock" count
    std::uint32_t boots = 0;                // reboots ("varm_boot" or a reboot fault)
    // Times the board heard no request for its communication time-out and
    // fell back to its lost-link settings (applyLostLink()).
    std::uint32_t lostLinks = 0;
};

// Rank of a KEX revision name: "02E" 1, "02D" 2, "02G" 3, "02H" 4, "0AA" 5,
// "0AB" 6, "0AC" 7, "0AD" 8, "0AE" 9; 0 for any other name.
int revisionRank(const std::string& revision);

// Ranks from which the board knows the newer commands and keys: "statistics",
// "softdip" and "SD" from 0AB; "voltageTolerance", "NP" and "VT" from 0AD.
inline constexpr int revision0AB = 6;
inline constexpr int revision0AD = 8;

// What a warm boot does to the board: the CRC and acknowledgement settings
// take effect, the volatile values (current limit, streaming, com-board
// status, system time, charger enable, session values) return to their
// power-on values; configuration, identity and counters stay.
void applyBoot(BoardState& state);

// What a board that has heard nothing for its communication time-out
// ("timeout", while "tocfg" has it active) does: its charger as the
// "oasaas" flag says (enabled unless `disabledAfterLostCom`), its current
// limit at its active default limit. Everything else stays.
void applyLostLink(BoardState& state);

}  // namespace kexsim
