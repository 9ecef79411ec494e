#pragma once

#include <kexsim/BoardState.hpp>

// A board state in which every reported number differs from its neighbours
// and from the factory state, so that a swapped or missing field shows in
// the reply bytes.
inline kexsim::BoardState referenceBoard()
{
    kexsim::BoardState s;
    s.softwareVersion = "1.2.3";
    s.systemType = "AB";
    s.serialNumber = "SN42";
    s.maxCurrent_A = 32;
    s.revision = "0AD";
    s.chargerState = 2;
    s.pilotState = 2;
    s.faultCodes = 0x8000000000000005ULL;  // bits 0, 2 and 63
    s.deratingMaxCurrent_dA = 160;
    s.numberOfPhases = 3;
    s.voltage_dV = {2301, 2302, 2303};
    s.current_dA = {101, 102, 103};
    s.phasePower_mW = {7400, 7401, 7402};
    s.power_W = 7403;
    s.frequency_cHz = 4999;
    s.sessionEnergy_Ws = 123456;
    s.sessionTime_s = 3600;
    s.pushButtons = 1;
    s.skipRandomisedDelay = 0;
    s.systemTime_s = 1700000000;
    s.temperatures_cC = {2534, -512};
    s.positiveTolerance_dPct = 100;
    s.negativeTolerance_dPct = 90;
    s.totalEnergy_Wh = 12345;
    s.lastChargeEnergy_Wh = 500;
    s.plugCycles = 7;
    s.chargeCycles = 5;
    s.comTimeout_s = 300;
    s.comTimeoutActive = true;
    s.statusInterval_s = 0;
    s.pushButtonEnabled = true;
    s.disabledAfterLostCom = true;
    s.disabledAfterVehicleDisconnect = false;
    s.currentLimit_dA = 160;
    s.defaultCurrentLimit_A = 16;
    s.activeDefaultCurrentLimit_A = 16;
    s.dipSwitchCurrent_A = 20;
    s.dimFactor_pct = 80;
    s.comBoardStatus = 385;  // bits 0, 7 and 8
    s.softDipMaxCurrent_A = 32;
    s.softDipAsymCurrent_A = 16;
    s.softDipGridType = 1;
    s.randomisedDelayRange_s = 600;
    return s;
}

// The plain status reply of the reference board, CRC on.
inline const char* referenceStatusReply()
{
    return "2,2,9223372036854775813,160,2301,101,102,103,7403,4999,123456,3600,1,0:2686\r\n";
}
