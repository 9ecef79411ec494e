// Every command method of the handler against the simulated power board: the
// exact request frame the board received, and the typed result or the change
// on the board. The expected CRCs were computed independently of the library
// (CRC-16/XMODEM, e.g. Python's binascii.crc_hqx(payload, 0)).

#include "support/SimulatedBoard.hpp"

#include <kex/Exceptions.hpp>
#include <kex/Limits.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <set>
#include <syslog.h>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kexsim::BoardState;
using kextest::Handler;
using kextest::waitLimit;
using Kovanta_ChargePlatform::ComBoardStatus;
using Kovanta_ChargePlatform::EvseSystemType;
using Kovanta_ChargePlatform::InstallationRegionCode;
using Kovanta_ChargePlatform::KexRevision;
using Kovanta_ChargePlatform::PowerBoardError;

// A row of the command table, used by the parameterised test in the order of its members: prepare
// the board, call the method, compare the frame, look at the board again. The test checks given
// and then before using them, so a row may leave them out, but it runs call unconditionally, so a
// row without one would fail with std::bad_function_call.
struct CommandCase {
    const char* name;
    std::function<void(BoardState&)> given;  // the board before the call; may be empty
    std::function<void(Handler&)> call;      // calls the method and checks what it returns
    // An empty string does not mean that nothing is sent. It marks a frame whose argument is
    // unknown beforehand, and the test then rebuilds the expected text from the parts the board
    // logged.
    std::string frame;                       // the request exactly as the board must receive it
    std::function<void(const BoardState&)> then;  // the board after the call; may be empty
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CommandCase. Without it a failing row would be printed as the raw bytes of the struct instead of
// its name.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

// A status as the board measures it while charging on three phases.
void charging(BoardState& s)
{
    // The three phases get different voltages, currents and powers so that a mixed-up index shows
    // up in the checks. The phase powers add up to 11130000 mW while the total is 11000 W, so a
    // total computed from the phases would not match the expected 11000000 either.
    s.chargerState = 2;
    s.pilotState = 2;
    // Bits 0 and 2 are set, which the checks expect back as a list of the two bit numbers, 0 and
    // 2, in ascending order.
    s.faultCodes = 0x5;
    s.deratingMaxCurrent_dA = 160;
    s.voltage_dV = {2301, 2302, 2303};
    s.current_dA = {161, 162, 163};
    s.phasePower_mW = {3700000, 3710000, 3720000};
    s.power_W = 11000;
    s.frequency_cHz = 5001;
    s.sessionEnergy_Ws = 3600;
    s.sessionTime_s = 120;
    // This one number feeds three flags: with the value 1 the checks expect start and reset as
    // pushed and stop as not pushed. The flags are therefore not simply one bit apiece with a set
    // bit meaning pushed; keep that in mind before changing the value.
    s.pushButtons = 1;
    s.systemTime_s = 1700000000;
    // One value is negative so that the sign has to survive the way through the answer text: -150
    // hundredths must come back as -1.5 degrees.
    s.temperatures_cC = {2550, -150};
    s.skipRandomisedDelay = 1;
}

// The fields the plain and the extended status share.
template <typename Status>
void expectChargingStatus(const Status& status)
{
    // Being a template, this works on both status types as long as they name these fields alike.
    // Of the voltages it looks at the first phase; the other two are left to the extended check.
    EXPECT_EQ(status.chargerState, 2);
    EXPECT_EQ(status.pilotState, 2);
    EXPECT_EQ(status.faultCodes, (std::vector<PowerBoardError>{PowerBoardError{0}, PowerBoardError{2}}));
    // The board counts in tenths or hundredths, the result in thousandths: 160 dA becomes 16000
    // mA, 2301 dV becomes 230100 mV and 5001 cHz becomes 50010 mHz. A wrong factor in one
    // conversion fails here even if the raw number was parsed correctly.
    EXPECT_EQ(status.deratingMaxAmpere.value, 16000);
    EXPECT_EQ(status.voltageL1.value, 230100);
    EXPECT_EQ(status.currentL1.value, 16100);
    EXPECT_EQ(status.currentL2.value, 16200);
    EXPECT_EQ(status.currentL3.value, 16300);
    // Whole watts on the board, milliwatts in the result: 11000 becomes 11000000. The phase
    // powers, by contrast, are already in milliwatts and must come through unscaled.
    EXPECT_EQ(status.power.value, 11000000);
    EXPECT_EQ(status.frequency.value, 50010U);
    EXPECT_EQ(status.sessionEnergy.value, 3600);
    EXPECT_EQ(status.sessionTime.value, 120U);
    EXPECT_TRUE(status.startButtonPushed);
    EXPECT_FALSE(status.stopButtonPushed);
    EXPECT_TRUE(status.resetButtonPushed);
    EXPECT_EQ(status.skipRandomisedDelayPushed, 1U);
}

// Adds the fields of the extended answer to the shared ones, and serves the call with a region as
// well as the one without. It has to return void because it uses an ASSERT macro.
void expectExtendedChargingStatus(const Kex::EvseStatusExtended& status)
{
    expectChargingStatus(status);
    EXPECT_EQ(status.voltageL2.value, 230200);
    EXPECT_EQ(status.voltageL3.value, 230300);
    EXPECT_EQ(status.powerL1.value, 3700000);
    EXPECT_EQ(status.powerL3.value, 3720000);
    EXPECT_EQ(status.systemTime.value, 1700000000U);
    // Fatal on purpose, since the next two lines index the vector and would read past its end if
    // it were shorter. It leaves this function only; the calling lambda goes on with its own
    // checks.
    ASSERT_EQ(status.temperatures.size(), 2U);
    EXPECT_DOUBLE_EQ(status.temperatures[0].value, 25.5);
    EXPECT_DOUBLE_EQ(status.temperatures[1].value, -1.5);
}

// Shared by the getChargeInfo and getStatistics rows. The four numbers differ from one another, so
// two counters read in the wrong order cannot pass.
void counters(BoardState& s)
{
    s.totalEnergy_Wh = 12345;
    s.lastChargeEnergy_Wh = 678;
    s.plugCycles = 7;
    s.chargeCycles = 5;
}

// The names become test names, so they must be unique and consist of letters and digits. Several
// rows first put the board into the opposite state, such as chargerEnabled = true before
// disableCharger, so that the final check proves a change and not a default. Numbers are cut, not
// rounded, to the unit of the command: 55.9 percent is sent as 55, 16500 mA as 16 for
// curr_lim_def, which takes whole amperes, and 6550 mA as 65 for curr_lim, which takes tenths. A
// limit of 5999 mA, just under the minimum, is sent as 0 and not as 59.
const std::vector<CommandCase> commandCases{
    // Actions without argument.
    {"enableCharger", {}, [](Handler& h) { h.enableCharger(); }, "*enable:25156\r",
     [](const BoardState& s) { EXPECT_TRUE(s.chargerEnabled); }},
    {"disableCharger", [](BoardState& s) { s.chargerEnabled = true; }, [](Handler& h) { h.disableCharger(); },
     "*disable:15963\r", [](const BoardState& s) { EXPECT_FALSE(s.chargerEnabled); }},
    {"triggerEvWakeUp", {}, [](Handler& h) { h.triggerEvWakeUp(); }, "*wake_ev:3928\r",
     [](const BoardState& s) { EXPECT_EQ(s.evWakeUps, 1U); }},
    {"triggerOrientationReset", {}, [](Handler& h) { h.triggerOrientationReset(); }, "*rst_ct_dir:21738\r",
     [](const BoardState& s) { EXPECT_EQ(s.orientationResets, 1U); }},
    {"triggerPowerBoardReset", {}, [](Handler& h) { h.triggerPowerBoardReset(); }, "*varm_boot:39117\r",
     [](const BoardState& s) { EXPECT_EQ(s.boots, 1U); }},
    {"unlockConnector", {}, [](Handler& h) { h.unlockConnector(); }, "*unlock:62183\r",
     [](const BoardState& s) { EXPECT_EQ(s.connectorUnlocks, 1U); }},
    {"setSkipRandomisedDelay", {}, [](Handler& h) { h.setSkipRandomisedDelay(); }, "*cancelrnddelay:21274\r",
     [](const BoardState& s) { EXPECT_EQ(s.skipRandomisedDelay, 1U); }},

    // Flag actions.
    {"enablePushButtonControl", {}, [](Handler& h) { h.enablePushButtonControl(); }, "*pb_ctrl,1:59437\r",
     [](const BoardState& s) { EXPECT_TRUE(s.pushButtonEnabled); }},
    {"disablePushButtonControl", [](BoardState& s) { s.pushButtonEnabled = true; },
     [](Handler& h) { h.disablePushButtonControl(); }, "*pb_ctrl,0:63500\r",
     [](const BoardState& s) { EXPECT_FALSE(s.pushButtonEnabled); }},
    {"setChargerDisabledAfterLostCommunication", {},
     [](Handler& h) { h.setChargerDisabledAfterLostCommunication(); }, "*oasaas,1:44087\r",
     [](const BoardState& s) { EXPECT_TRUE(s.disabledAfterLostCom); }},
    {"setChargerEnabledAfterLostCommunication", [](BoardState& s) { s.disabledAfterLostCom = true; },
     [](Handler& h) { h.setChargerEnabledAfterLostCommunication(); }, "*oasaas,0:48150\r",
     [](const BoardState& s) { EXPECT_FALSE(s.disabledAfterLostCom); }},
    {"setChargerDisabledAfterVehicleDisconnect", {},
     [](Handler& h) { h.setChargerDisabledAfterVehicleDisconnect(); }, "*adud,1:22016\r",
     [](const BoardState& s) { EXPECT_TRUE(s.disabledAfterVehicleDisconnect); }},
    {"setChargerEnabledAfterVehicleDisconnect", [](BoardState& s) { s.disabledAfterVehicleDisconnect = true; },
     [](Handler& h) { h.setChargerEnabledAfterVehicleDisconnect(); }, "*adud,0:17953\r",
     [](const BoardState& s) { EXPECT_FALSE(s.disabledAfterVehicleDisconnect); }},
    {"enableCommunicationTimeout", {}, [](Handler& h) { h.enableCommunicationTimeout(); }, "*tocfg,1:11771\r",
     [](const BoardState& s) { EXPECT_TRUE(s.comTimeoutActive); }},
    {"disableCommunicationTimeout", [](BoardState& s) { s.comTimeoutActive = true; },
     [](Handler& h) { h.disableCommunicationTimeout(); }, "*tocfg,0:15834\r",
     [](const BoardState& s) { EXPECT_FALSE(s.comTimeoutActive); }},
    // The board's own CRC and acknowledgement modes: stored for its next
    // boot; the handler's expectations stay.
    {"enablePowerBoardCrcUsage", [](BoardState& s) { s.crcSet = false; },
     [](Handler& h) {
         // The given step clears crcSet alone, so the link still runs with CRC and the request
         // carries one. The local mode was on before the call and must be unchanged after it.
         h.enablePowerBoardCrcUsage();
         EXPECT_TRUE(h.getLocalCrcUsage());
     },
     "*crc,1:65489\r", [](const BoardState& s) { EXPECT_TRUE(s.crcSet); }},
    {"disablePowerBoardCrcUsage", {},
     [](Handler& h) {
         // The request that switches the CRC off still carries one, 61424. If the handler dropped
         // its own CRC here, its next frames would no longer match what the board works with until
         // it boots.
         h.disablePowerBoardCrcUsage();
         EXPECT_TRUE(h.getLocalCrcUsage());
     },
     "*crc,0:61424\r",
     [](const BoardState& s) {
         // crcSet is the stored choice and crcActive the mode in use. Both are checked because the
         // command must change the first and leave the second alone.
         EXPECT_FALSE(s.crcSet);
         EXPECT_TRUE(s.crcActive);
     }},
    {"enableAcknowledgment", [](BoardState& s) { s.ackSet = false; }, [](Handler& h) { h.enableAcknowledgment(); },
     "*ack,1:32736\r", [](const BoardState& s) { EXPECT_TRUE(s.ackSet); }},
    {"disableAcknowledgment", {},
     [](Handler& h) {
         // As with the CRC, the handler keeps working with acknowledgements after the call,
         // because the change on the board is a stored setting.
         h.disableAcknowledgment();
         EXPECT_TRUE(h.getLocalAckUsage());
     },
     "*ack,0:28609\r", [](const BoardState& s) { EXPECT_FALSE(s.ackSet); }},

    // Actions with a number, at and inside their bounds.
    {"setCommunicationTimeoutAtItsMinimum", {},
     [](Handler& h) { h.setCommunicationTimeout(Units::Time(5)); }, "*timeout,5:1324\r",
     [](const BoardState& s) { EXPECT_EQ(s.comTimeout_s, 5U); }},
    {"setCommunicationTimeoutAtItsMaximum", {},
     [](Handler& h) { h.setCommunicationTimeout(Units::Time(300)); }, "*timeout,300:39805\r",
     [](const BoardState& s) { EXPECT_EQ(s.comTimeout_s, 300U); }},
    {"setStreamedStatusIntervalToOff", [](BoardState& s) { s.statusInterval_s = 30; },
     [](Handler& h) { h.setStreamedStatusInterval(Units::Time(0)); }, "*stream,0:18957\r",
     [](const BoardState& s) { EXPECT_EQ(s.statusInterval_s, 0U); }},
    {"setRandomisedDelayRange", {}, [](Handler& h) { h.setRandomisedDelayRange(Units::Time(1800)); },
     "*setrnddelayrange,1800:25916\r", [](const BoardState& s) { EXPECT_EQ(s.randomisedDelayRange_s, 1800U); }},
    {"setDimmingFactorTruncated", {}, [](Handler& h) { h.setDimmingFactor(Units::Percent(55.9)); },
     "*dimfactor,55:5402\r", [](const BoardState& s) { EXPECT_EQ(s.dimFactor_pct, 55U); }},
    {"setDimmingFactorAtItsMaximum", [](BoardState& s) { s.dimFactor_pct = 50; },
     [](Handler& h) { h.setDimmingFactor(Units::Percent(100.0)); }, "*dimfactor,100:19954\r",
     [](const BoardState& s) { EXPECT_EQ(s.dimFactor_pct, 100U); }},
    {"setDefaultCurrentLimitInWholeAmperes", {},
     [](Handler& h) { h.setDefaultCurrentLimit(Units::Current(16500)); }, "*curr_lim_def,16:62189\r",
     [](const BoardState& s) { EXPECT_EQ(s.defaultCurrentLimit_A, 16U); }},
    {"setCurrentLimitInTenthsOfAnAmpere", {}, [](Handler& h) { h.setCurrentLimit(Units::Current(6550)); },
     "*curr_lim,65:1697\r", [](const BoardState& s) { EXPECT_EQ(s.currentLimit_dA, 65U); }},
    {"setCurrentLimitAtItsMinimum", {}, [](Handler& h) { h.setCurrentLimit(Units::Current(6000)); },
     "*curr_lim,60:22020\r", [](const BoardState& s) { EXPECT_EQ(s.currentLimit_dA, 60U); }},
    {"setCurrentLimitAtItsMaximum", [](BoardState& s) { s.currentLimit_dA = 100; },
     [](Handler& h) { h.setCurrentLimit(Units::Current(32000)); }, "*curr_lim,320:34290\r",
     [](const BoardState& s) { EXPECT_EQ(s.currentLimit_dA, 320U); }},
    {"setCurrentLimitBelowTheMinimumSendsZero", {}, [](Handler& h) { h.setCurrentLimit(Units::Current(5999)); },
     "*curr_lim,0:56512\r", [](const BoardState& s) { EXPECT_EQ(s.currentLimit_dA, 0U); }},
    {"setCurrentLimitNegativeSendsZero", {}, [](Handler& h) { h.setCurrentLimit(Units::Current(-100)); },
     "*curr_lim,0:56512\r", [](const BoardState& s) { EXPECT_EQ(s.currentLimit_dA, 0U); }},
    {"notifySystemTimeUpdated", {}, [](Handler& h) { h.notifySystemTimeUpdated(); }, "",
     [](const BoardState& s) {
         // The handler sends the time of the call, which the table cannot know, hence the empty
         // frame in this row. The 5 seconds leave room for the delay between the call and this
         // comparison.
         EXPECT_NEAR(static_cast<double>(s.systemTime_s), static_cast<double>(std::time(nullptr)), 5.0);
     }},
    {"setComBoardStatusAsBitValue", {},
     [](Handler& h) { h.setComBoardStatus({ComBoardStatus{0}, ComBoardStatus{3}}); }, "*comstatus,9:1434\r",
     [](const BoardState& s) { EXPECT_EQ(s.comBoardStatus, 9U); }},
    {"setComBoardStatusEmpty", [](BoardState& s) { s.comBoardStatus = 0x80; },
     [](Handler& h) { h.setComBoardStatus({}); }, "*comstatus,0:38067\r",
     [](const BoardState& s) { EXPECT_EQ(s.comBoardStatus, 0U); }},
    {"setComBoardStatusWithBit31AsNegativeNumber", {},
     [](Handler& h) { h.setComBoardStatus({ComBoardStatus{0}, ComBoardStatus{31}, ComBoardStatus{40}}); },
     "*comstatus,-2147483647:51373\r", [](const BoardState& s) { EXPECT_EQ(s.comBoardStatus, 0x80000001U); }},
    {"setSoftDipSwitches", {},
     [](Handler& h) { h.setSoftDipSwitches({Units::Current(32000), Units::Current(16000), 1}); },
     "*softdip,32,16,1:47120\r",
     [](const BoardState& s) {
         // The two currents are given in milliamperes and travel as whole amperes, 32000 as 32 and
         // 16000 as 16, while the grid type goes out as it is.
         EXPECT_EQ(s.softDipMaxCurrent_A, 32U);
         EXPECT_EQ(s.softDipAsymCurrent_A, 16U);
         EXPECT_EQ(s.softDipGridType, 1U);
     }},
    {"setSoftDipSwitchesLowWithoutAsymmetricCurrent",
     [](BoardState& s) { s.softDipMaxCurrent_A = 20; },
     [](Handler& h) { h.setSoftDipSwitches({Units::Current(5000), Units::Current(0), 0}); },
     "*softdip,0,0,0:44379\r",
     [](const BoardState& s) {
         // 5000 mA is below the 6000 mA minimum and is sent as 0, neither as 5 nor refused, just
         // as setCurrentLimit treats a low value. The asymmetric current may be 0 as well,
         // although 15000 is rejected in the range cases: zero stands outside the 16000-80000
         // check. The board starts at 20 A so that the 0 is a visible change.
         EXPECT_EQ(s.softDipMaxCurrent_A, 0U);
         EXPECT_EQ(s.softDipGridType, 0U);
     }},
    // The board's reading of the numbers is checked by its acknowledgement
    // only (see the README on the units of this command).
    {"setVoltageTolerances", {},
     [](Handler& h) { h.setVoltageTolerances({true, Units::Percent(10.9), Units::Percent(10.0)}); },
     "*voltageTolerance,1,10,10:29132\r", [](const BoardState& s) { EXPECT_TRUE(s.voltageTolerancesActive); }},

    // Queries.
    {"getEvseStatus", charging, [](Handler& h) { expectChargingStatus(h.getEvseStatus()); }, "*status:36106\r",
     {}},
    {"getEvseStatusExtended", charging,
     [](Handler& h) {
         const auto status = h.getEvseStatusExtended();
         expectExtendedChargingStatus(status);
         EXPECT_EQ(status.numberOfPhases, 0U);  // read by the region form only
     },
     "*status_ext:19922\r", {}},
    {"getEvseStatusExtendedForARegion",
     [](BoardState& s) {
         // The tolerances are added to the charging state in tenths of a percent, 100 for 10.0 and
         // 90 for 9.0. They differ so that swapping the positive and the negative one would be
         // noticed.
         charging(s);
         s.positiveTolerance_dPct = 100;
         s.negativeTolerance_dPct = 90;
     },
     [](Handler& h) {
         // The region does not travel to the board: the frame is the same as in the row above. It
         // affects how the answer is read, which is why the number of phases is 3 here and 0
         // there.
         const auto status = h.getEvseStatusExtended(InstallationRegionCode::EU);
         expectExtendedChargingStatus(status);
         EXPECT_EQ(status.numberOfPhases, 3U);
         EXPECT_DOUBLE_EQ(status.voltageTolerances.positiveTolerance.value, 10.0);
         EXPECT_DOUBLE_EQ(status.voltageTolerances.negativeTolerance.value, 9.0);
     },
     "*status_ext:19922\r", {}},
    {"getConfigStatus",
     [](BoardState& s) {
         // Only some settings are changed; the checks on the status interval, the CRC and the
         // vehicle disconnect rely on the values the simulated board starts with.
         s.comTimeout_s = 120;
         s.pushButtonEnabled = true;
         s.disabledAfterLostCom = true;
         s.randomisedDelayRange_s = 600;
     },
     [](Handler& h) {
         const auto status = h.getConfigStatus();
         EXPECT_EQ(status.comTimeout.value, 120U);
         EXPECT_EQ(status.statusInterval.value, 0U);
         EXPECT_TRUE(status.crcIsEnabled);
         EXPECT_TRUE(status.pushButtonIsEnabled);
         // The sense is inverted between the two sides: the board stores "disabled after", the
         // result says "enabled after". True on the board must therefore arrive as false, and the
         // untouched vehicle-disconnect setting, false on the board, as true.
         EXPECT_FALSE(status.chargerIsEnabledAfterLostCom);
         EXPECT_TRUE(status.chargerIsEnabledAfterVehDisconnect);
         EXPECT_EQ(status.randomisedDelayRange.value, 600U);
     },
     "*getcfg:23200\r", {}},
    {"getConfigStatusExtended",
     [](BoardState& s) {
         // Clears the stored CRC choice but not the active mode, so crcIsSet and crcIsEnabled must
         // come back different. With equal values, a mix-up of the two fields would go unnoticed.
         s.crcSet = false;
         s.currentLimit_dA = 160;
         s.defaultCurrentLimit_A = 16;
         s.dipSwitchCurrent_A = 20;
         s.dimFactor_pct = 80;
         s.comTimeoutActive = true;
         s.comBoardStatus = 0x181;
         s.softDipMaxCurrent_A = 32;
         s.softDipAsymCurrent_A = 16;
         s.softDipGridType = 1;
         s.randomisedDelayRange_s = 900;
     },
     [](Handler& h) {
         const auto status = h.getConfigStatusExtended();
         EXPECT_FALSE(status.crcIsSet);
         EXPECT_TRUE(status.crcIsEnabled);
         EXPECT_TRUE(status.ackIsActive);
         // Two different scales lead to the same result: the current limit is 160 tenths of an
         // ampere, the default limit 16 whole amperes, and both must read 16000 mA.
         EXPECT_EQ(status.currentLimit.value, 16000);
         EXPECT_EQ(status.defaultCurrentLimitSet.value, 16000);
         // This row does not set the active default limit, so the 32000 is the board's starting
         // value. It differs from the 16000 above and so shows that set and active are read from
         // separate places.
         EXPECT_EQ(status.defaultCurrentLimitActive.value, 32000);
         EXPECT_EQ(status.dipSwitch.value, 20000);
         EXPECT_DOUBLE_EQ(status.dimFactor.value, 80.0);
         EXPECT_TRUE(status.comTimeoutActive);
         // The board reports the status as one number: 0x181 is 0x100 + 0x80 + 0x01, that is bits
         // 8, 7 and 0. It is the reverse of setComBoardStatus, which turns the set of 0 and 3 into
         // 9.
         EXPECT_EQ(status.comBoardStatus,
                   (std::set<ComBoardStatus>{ComBoardStatus{0}, ComBoardStatus{7}, ComBoardStatus{8}}));
         EXPECT_EQ(status.softDipSwitches.maxAllowedCurrentLimit.value, 32000);
         EXPECT_EQ(status.softDipSwitches.maxAllowedAsymCurrentLimit.value, 16000);
         EXPECT_EQ(status.softDipSwitches.gridType, 1U);
         EXPECT_EQ(status.randomisedDelayRange.value, 900U);
         // The query has a side effect: the 20 A of the DIP switch lower the library's own
         // maximum, which later setCurrentLimit calls are checked against. The range cases expect
         // 32000 in their messages, so they depend on this value not carrying over into them.
         EXPECT_EQ(Kex::maxCurrentLimit().value, 20000);
     },
     "*getcfg_ext:52897\r", {}},
    {"getVersionInfo",
     [](BoardState& s) {
         s.softwareVersion = "4.2.1";
         s.serialNumber = "SIM0042";
         // Comes back twice, as a field of the result and as the supported maximum the library
         // keeps, both 16000 mA.
         s.maxCurrent_A = 16;
         s.revision = "0AD";
     },
     [](Handler& h) {
         const auto info = h.getVersionInfo();
         EXPECT_EQ(info.softwareVersion, "4.2.1");
         EXPECT_EQ(info.systemType, EvseSystemType::HomePlus);
         EXPECT_EQ(info.serialNumber, "SIM0042");
         EXPECT_EQ(info.maxAmpere.value, 16000);
         EXPECT_EQ(info.kexRevision, KexRevision::Rev0AD);
         // Reading the version also stores the reported maximum outside the handler, where
         // Kex::maxCurrentLimit takes it into account. The tests on the current maxima below build
         // on this.
         EXPECT_EQ(Kex::maxSupportedCurrentLimit().value, 16000);
     },
     "*?:51132\r", {}},
    // Sent without CRC whatever the handler's mode.
    {"getBasicInfo", [](BoardState& s) { s.revision = "0AE"; },
     [](Handler& h) {
         const auto info = h.getBasicInfo();
         EXPECT_EQ(info.kexRevision, KexRevision::Rev0AE);
         // Describes the board's mode as given in the answer, which is on even though this request
         // went out without a CRC.
         EXPECT_TRUE(info.crcIsEnabled);
         // Leaving out the CRC applies to this one request; the handler's mode must be on again,
         // or still on, when the call returns.
         EXPECT_TRUE(h.getLocalCrcUsage());
     },
     "*getbasicinfo\r", {}},
    {"getChargeInfo", counters,
     [](Handler& h) {
         const auto info = h.getChargeInfo();
         // The board counts in watt-hours and the result is in watt-seconds, hence the factor
         // 3600: 12345 Wh are 44442000 Ws. The session energy of the status, by contrast, is
         // already in watt-seconds and is not scaled.
         EXPECT_EQ(info.totalCharge.value, 12345LL * 3600);
         EXPECT_EQ(info.lastCharge.value, 678LL * 3600);
     },
     "*charge:48569\r", {}},
    {"getStatistics", counters,
     [](Handler& h) {
         // The energies must equal those of getChargeInfo for the same board state; this answer
         // adds the two cycle counters.
         const auto statistics = h.getStatistics();
         EXPECT_EQ(statistics.totalCharge.value, 12345LL * 3600);
         EXPECT_EQ(statistics.lastCharge.value, 678LL * 3600);
         EXPECT_EQ(statistics.plugCycles, 7U);
         EXPECT_EQ(statistics.chargeCycles, 5U);
     },
     "*statistics:45035\r", {}},
};

// SimulatedBoard supplies the board and the handler connected to it, and WithParamInterface adds
// GetParam to that existing fixture.
class CommandMethod : public kextest::SimulatedBoard, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandMethod, SendsItsFrameAndGivesTheAnswer)
{
    const CommandCase& c = GetParam();
    // The state has to be in place before the call, since the board answers queries from it.
    if (c.given)
        board.modify(c.given);

    // Fatal, because after an exception the log and the board state would only produce misleading
    // follow-up failures. The expectations inside the lambda count towards the same test.
    ASSERT_NO_THROW(c.call(handler));

    // The predicate accepts whatever arrives, so this yields a request of any kind instead of
    // waiting for the expected one. A wrong command then fails on the frame comparison, with its
    // text shown, and not on a timeout.
    const auto logged = board.waitForRequest([](const kexsim::LoggedRequest&) { return true; }, waitLimit);
    // Has to stop the test here, as the lines below dereference the optional.
    ASSERT_TRUE(logged);
    // Exactly one request per method: a repeated frame or an extra query sent along with the
    // command would fail here, even if the right frame was among them.
    EXPECT_EQ(board.requests().size(), 1U);
    EXPECT_EQ(logged->outcome, kexsim::Outcome::Answered) << kexsim::toString(logged->outcome);
    if (!c.frame.empty()) {
        EXPECT_EQ(logged->raw, c.frame);
    } else {
        // A frame whose argument is not known beforehand: the board has
        // checked its CRC (outcome), the argument is the applied value.
        EXPECT_EQ(logged->raw, "*" + logged->command + "," + logged->argument + ":" +
                                   std::to_string(logged->crc.value_or(0)) + "\r");
        // Links the frame to its effect: the number that was sent must be the one the board now
        // holds. That it is close to the current time is checked by the row itself.
        EXPECT_EQ(logged->argument, std::to_string(board.state().systemTime_s));
    }
    if (c.then)
        c.then(board.state());
}

// Uses the row's name as the suffix in place of the running index, so a single method can be
// picked with a test filter and keeps its name when rows are inserted.
INSTANTIATE_TEST_SUITE_P(EveryMethod, CommandMethod, ::testing::ValuesIn(commandCases),
                         [](const ::testing::TestParamInfo<CommandCase>& param) { return std::string(param.param.name); });

// ---- range checks ---------------------------------------------------------

struct RangeCase {
    const char* name;
    std::function<void(Handler&)> call;
    // The complete text of the exception, with the offending value and both bounds in the unit of
    // the check, so a changed bound or unit fails here too.
    const char* message;
};

void PrintTo(const RangeCase& c, std::ostream* out) { *out << c.name; }

// Most values lie one step outside a bound, such as 32001 or 4, while the command table covers the
// accepted side. The dimming factor is cut to a whole number before the check, so 0.5 is reported
// as 0, and so is not-a-number. There is no row for setCurrentLimit below its minimum, because
// that call sends 0 instead of throwing.
const std::vector<RangeCase> rangeCases{
    {"CurrentLimitAboveTheMaximum", [](Handler& h) { h.setCurrentLimit(Units::Current(32001)); },
     "value (32001) is out of range (6000-32000)"},
    {"DefaultCurrentLimitBelowTheMinimum", [](Handler& h) { h.setDefaultCurrentLimit(Units::Current(5999)); },
     "value (5999) is out of range (6000-32000)"},
    {"DefaultCurrentLimitAboveTheMaximum", [](Handler& h) { h.setDefaultCurrentLimit(Units::Current(32001)); },
     "value (32001) is out of range (6000-32000)"},
    {"CommunicationTimeoutBelowTheMinimum", [](Handler& h) { h.setCommunicationTimeout(Units::Time(4)); },
     "value (4) is out of range (5-300)"},
    {"CommunicationTimeoutAboveTheMaximum", [](Handler& h) { h.setCommunicationTimeout(Units::Time(301)); },
     "value (301) is out of range (5-300)"},
    {"StreamedStatusIntervalAboveTheMaximum", [](Handler& h) { h.setStreamedStatusInterval(Units::Time(61)); },
     "value (61) is out of range (0-60)"},
    {"RandomisedDelayRangeAboveTheMaximum", [](Handler& h) { h.setRandomisedDelayRange(Units::Time(1801)); },
     "value (1801) is out of range (0-1800)"},
    {"DimmingFactorBelowTheMinimum", [](Handler& h) { h.setDimmingFactor(Units::Percent(0.5)); },
     "value (0) is out of range (1-100)"},
    {"DimmingFactorNotANumber", [](Handler& h) { h.setDimmingFactor(Units::Percent(std::nan(""))); },
     "value (0) is out of range (1-100)"},
    {"AsymmetricCurrentBelowTheMinimum",
     [](Handler& h) { h.setSoftDipSwitches({Units::Current(32000), Units::Current(15000), 1}); },
     "value (15000) is out of range (16000-80000)"},
    {"AsymmetricCurrentAboveTheMaximum",
     [](Handler& h) { h.setSoftDipSwitches({Units::Current(32000), Units::Current(80001), 1}); },
     "value (80001) is out of range (16000-80000)"},
};

class ArgumentOutOfRange : public kextest::SimulatedBoard, public ::testing::WithParamInterface<RangeCase> {};

// A hand-written try block is used because the message matters as well as the type. An exception
// of another type is not caught here and makes GoogleTest fail the test.
TEST_P(ArgumentOutOfRange, ThrowsAndSendsNothing)
{
    try {
        GetParam().call(handler);
        // Not fatal, so the check on the received frames still runs and shows what was sent when
        // the exception is missing.
        ADD_FAILURE() << "no Kex::OutOfRange";
    } catch (const Kex::OutOfRange& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
    // The board answers in order: once the next command is acknowledged,
    // anything sent before it would be in the log.
    handler.enableCharger();
    // An absent frame cannot be waited for, so enable serves as a marker: the list up to it must
    // hold the marker alone. This also shows that the handler still works after the exception.
    EXPECT_EQ(framesReceivedUpTo("enable"), std::vector<std::string>{"*enable:25156\r"});
}

INSTANTIATE_TEST_SUITE_P(EveryCheck, ArgumentOutOfRange, ::testing::ValuesIn(rangeCases),
                         [](const ::testing::TestParamInfo<RangeCase>& param) { return std::string(param.param.name); });

// ---- current maxima -------------------------------------------------------

using CurrentMaxima = kextest::SimulatedBoard;

// Follows a reported maximum from the version answer into the range check, including its error
// message.
TEST_F(CurrentMaxima, SupportedMaximumOfTheVersionBoundsTheCurrentLimit)
{
    board.modify([](BoardState& s) { s.maxCurrent_A = 16; });
    // Changing the board alone has no effect on the library; the query has to run before the new
    // maximum counts.
    handler.getVersionInfo();

    EXPECT_EQ(Kex::maxCurrentLimit().value, 16000);
    try {
        handler.setCurrentLimit(Units::Current(20000));
        ADD_FAILURE() << "no Kex::OutOfRange";
    } catch (const Kex::OutOfRange& e) {
        EXPECT_STREQ(e.what(), "value (20000) is out of range (6000-16000)");
    }
    // The bound itself is allowed: 16000 mA is accepted and reaches the board as 160 tenths of an
    // ampere.
    handler.setCurrentLimit(Units::Current(16000));
    EXPECT_EQ(board.state().currentLimit_dA, 160U);
}

TEST_F(CurrentMaxima, SmallerOfDipSwitchAndSupportedMaximumWins)
{
    // Two different maxima, 25 A from the version and 20 A from the DIP switch, each learned
    // through its own query. Both queries are therefore needed before the first comparison, where
    // the DIP switch is the smaller one.
    board.modify([](BoardState& s) {
        s.maxCurrent_A = 25;
        s.dipSwitchCurrent_A = 20;
    });
    handler.getVersionInfo();
    handler.getConfigStatusExtended();
    EXPECT_EQ(Kex::maxCurrentLimit().value, 20000);

    // Now the DIP switch is raised above the other value and the limit must rise to 25 A, not stay
    // at 20. The version is not queried again, so the 25 A must have been remembered from the
    // first time.
    board.modify([](BoardState& s) { s.dipSwitchCurrent_A = 32; });
    handler.getConfigStatusExtended();
    EXPECT_EQ(Kex::maxDipSwitchCurrentLimit().value, 32000);
    EXPECT_EQ(Kex::maxCurrentLimit().value, 25000);
}

TEST_F(CurrentMaxima, ReportsOfZeroAmperesAreLoggedAndIgnored)
{
    // A zero taken at face value would become the smallest maximum and lie below the 6000 mA
    // minimum, leaving no current that setCurrentLimit could accept as in range.
    board.modify([](BoardState& s) {
        s.maxCurrent_A = 0;
        s.dipSwitchCurrent_A = 0;
    });
    handler.getVersionInfo();
    handler.getConfigStatusExtended();

    // All three values must still be 32000, the maximum from before the two reports, so neither
    // answer may have replaced its own maximum or the combined one.
    const auto maxima = Kex::currentMaxima();
    EXPECT_EQ(maxima.maxCurrentLimit.value, 32000);
    EXPECT_EQ(maxima.maxDipSwitchCurrentLimit.value, 32000);
    EXPECT_EQ(maxima.maxSupportedCurrentLimit.value, 32000);
    // Ignoring a report must leave a trace. The two messages differ, one for the version answer
    // and one for the configuration answer, so both queries have to have run.
    EXPECT_TRUE(journal.contains(LOG_ERR, "PB reports 0A as max supported value - to be ignored"));
    EXPECT_TRUE(journal.contains(LOG_ERR, "PB reports 0A as DIP switch value - to be ignored"));
}

}  // namespace
