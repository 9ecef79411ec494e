/*
 * Checks which key names the compare functions return when an old and a new board record differ.
 * Most tests build both records from the same default through the helpers, override a few raw
 * board fields on one side or on both, and compare the returned list with an exact, ordered one. A
 * missing key, an extra key or a changed order therefore fails the test. The remaining tests fill
 * the structs directly to set fault lists, voltages and optional configuration items.
 */
#include "tessard/src/datastore/ChangedKeys.hpp"

#include <Records.hpp>

#include <gtest/gtest.h>

using namespace PowerBoardManager::ChangedKeys;
using Keys = std::vector<std::string>;
using Kovanta_ChargePlatform::PowerBoardError;
using tessardtest::configStatus;
using tessardtest::evseStatus;

TEST(ChangedKeys, ListsEveryChangedItemOfARecordInItsFixedOrder)
{
    EXPECT_EQ(versionKeys(tessardtest::versionInfo(),
                          tessardtest::versionInfo({{"SW", "2"}, {"ST", "BS"}, {"S#", "X"}, {"MA", "16"}, {"BR", "0AE"}})),
              (Keys{"pbSoftwareVersion", "evseSystemType", "evseSerialNumber", "evseMaxAmpereSupported",
                    "pbKexRevision"}));
    // One raw field can yield several keys: the 17 overrides give 19 keys, because SD "16,20,1"
    // alone changes both soft DIP limits and the grid type.
    EXPECT_EQ(configKeys(configStatus(), configStatus({{"TO", "60"},   {"SI", "5"},    {"SCS", "0"},  {"ACS", "0"},
                                                       {"PB", "1"},    {"DC", "1"},    {"DD", "1"},   {"CL", "100"},
                                                       {"SDCL", "16"}, {"ADCL", "16"}, {"DMC", "16"}, {"DF", "50"},
                                                       {"TA", "0"},    {"CBS", "2"},   {"ACK", "0"},  {"SD", "16,20,1"},
                                                       {"RDR", "600"}})),
              (Keys{"ConfigStatusExtended.comTimeout", "ConfigStatusExtended.statusInterval",
                    "ConfigStatusExtended.crcIsSet", "ConfigStatusExtended.crcIsEnabled",
                    "ConfigStatusExtended.pushButtonIsEnabled", "ConfigStatusExtended.chargerIsEnabledAfterLostCom",
                    "ConfigStatusExtended.chargerIsEnabledAfterVehDisconnect", "CurrentLimit",
                    "ConfigStatusExtended.defaultCurrentLimitSet", "ConfigStatusExtended.defaultCurrentLimitActive",
                    "ConfigStatusExtended.dipSwitch", "dimFactor", "ConfigStatusExtended.comTimeoutActive",
                    "ConfigStatusExtended.comBoardStatus", "ConfigStatusExtended.ackIsActive",
                    "SoftDipSwitches.maxAllowedCurrentLimit", "SoftDipSwitches.maxAllowedAsymCurrentLimit",
                    "SoftDipSwitches.gridType", "ConfigStatusExtended.randomisedDelayRange"}));
    // A change on a single phase is enough for a shared key: only V3 differs for ActualVoltage,
    // only C1 for ActualCurrent and only P2 for ActualRealPower. Each of these keys appears once.
    EXPECT_EQ(evseKeys(evseStatus(), evseStatus({{"ES", "2"}, {"PS", "2"}, {"FC", "4"}, {"MA", "160"}, {"V3", "0"},
                                                 {"C1", "100"}, {"P2", "7"}, {"PW", "7"}, {"FQ", "4999"},
                                                 {"EG", "1"}, {"CT", "1"}, {"NP", "-"}})),
              (Keys{"ChargerState", "PilotState", "FaultCode", "DeratingMaxAmpere", "ActualVoltage", "ActualCurrent",
                    "ActualRealPower", "TotalPowerConsumption", "Frequency", "AccumulatedEnergy", "ChargeTime",
                    "NumberPhases"}));
    EXPECT_EQ(chargeKeys(tessardtest::statistics("1", "1", 1, 1), tessardtest::statistics("2", "2", 2, 2)),
              (Keys{"TotalCharge", "LastCharge", "ChargeInfo.PlugCycles", "ChargeInfo.chargeCycles"}));
}

TEST(ChangedKeys, ACurrentLimitAndGridTypeChangeComeInTableOrder)
{
    // Of the three parts of SD only the last differs from the default record, so the two limit
    // keys stay out of the result.
    EXPECT_EQ(configKeys(configStatus(), configStatus({{"CL", "160"}, {"SD", "32,0,1"}})),
              (Keys{"CurrentLimit", "SoftDipSwitches.gridType"}));
}

TEST(ChangedKeys, IgnoresUnitTextsAndTheValuesThatAreNeverReported)
{
    auto old = evseStatus();
    auto now = old;
    // The numbers stay equal and only the unit strings differ, one replaced and one emptied, so no
    // key may come back.
    now.power.unit = "W";
    now.frequency.unit.clear();
    EXPECT_TRUE(evseKeys(old, now).empty());
    EXPECT_TRUE(evseKeys(old, evseStatus({{"ST", "1700000000"}, {"TP", "3000,-100"}, {"BS", "3"}, {"RDC", "1"}}))
                    .empty());
}

TEST(ChangedKeys, ComparesFaultCodesAsOrderedLists)
{
    Kex::EvseStatusExtended old;
    Kex::EvseStatusExtended now;
    old.faultCodes = {PowerBoardError{3}};
    // The lists share their first code, so a comparison of the first element alone would miss the
    // added 5.
    now.faultCodes = {PowerBoardError{3}, PowerBoardError{5}};
    EXPECT_EQ(evseKeys(old, now), Keys{"FaultCode"});
    // Both lists now hold 3 and 5 in opposite order. This still counts as a change, so a
    // comparison as sets would fail here.
    old.faultCodes = {PowerBoardError{5}, PowerBoardError{3}};
    EXPECT_EQ(evseKeys(old, now), Keys{"FaultCode"});
}

TEST(ChangedKeys, CountsPhasesFromTheVoltagesWhenTheBoardReportsNone)
{
    struct Case {
        const char* name;
        tessardtest::Changes old;
        tessardtest::Changes now;
        Keys keys;
    };
    // With NP "-" the count comes from the voltages. In the first case V2 at 0 leaves two phases,
    // and its return makes three, so both the voltage and the count are reported. In the second, a
    // derived 3 equals the reported 3 and nothing changes. In the third, the voltages are the same
    // on both sides, so only the reported counts 1 and 3 can make the difference.
    const Case cases[] = {
        {"L2 comes up without a reported count", {{"NP", "-"}, {"V2", "0"}}, {{"NP", "-"}},
         {"ActualVoltage", "NumberPhases"}},
        {"reported count matches the voltages", {{"NP", "-"}}, {{"NP", "3"}}, {}},
        {"reported count differs", {{"NP", "1"}}, {{"NP", "3"}}, {"NumberPhases"}},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure message, since the loop goes on after a failed
        // EXPECT_EQ.
        SCOPED_TRACE(c.name);
        const auto region = Kovanta_ChargePlatform::InstallationRegionCode::EU;
        EXPECT_EQ(evseKeys(evseStatus(c.old, region), evseStatus(c.now, region)), c.keys);
    }
    Kex::EvseStatusExtended status;
    status.voltageL1 = Units::Voltage(230000);
    // A negative voltage must not count as a live phase, and L3 is left unset, so only L1 remains
    // and the result is 1.
    status.voltageL2 = Units::Voltage(-5);
    EXPECT_EQ(numberOfPhases(status), 1u);
}

TEST(ChangedKeys, ReportsAConfigurationItemOnlyWhenBothRecordsHoldIt)
{
    PowerBoardManager::PowerBoardConfiguration old;
    PowerBoardManager::PowerBoardConfiguration now;
    now.dimmingFactor = Units::Percent(50.0);   // added: not reported
    // Reported although old never assigns a region: unlike the items added or removed here, it has
    // a value to compare in a fresh record.
    now.installationRegion = Kovanta_ChargePlatform::InstallationRegionCode::UK;
    old.gridType = 1;                            // removed: not reported
    EXPECT_EQ(configurationKeys(old, now), Keys{"PowerBoardConfiguration.installationRegion"});
    // The copy gives both sides the same region and a dimming factor of 50, and drops the grid
    // type from old. The next change to 60 is then a difference between two held values.
    old = now;
    now.dimmingFactor = Units::Percent(60.0);
    now.skipRandomisedDelay = true;
    // Set after the copy so that both records hold the flag with opposite values; with only one
    // side set, no key would be expected for it.
    old.skipRandomisedDelay = false;
    EXPECT_EQ(configurationKeys(old, now),
              (Keys{"PowerBoardConfiguration.dimmingFactor", "PowerBoardConfiguration.skipRandomisedDelay"}));
}
