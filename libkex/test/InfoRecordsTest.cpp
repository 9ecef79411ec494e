/*
 * Feeds complete reply frames to the handlers of the interpreter and compares the records they
 * return, often through their toString text, which covers many fields at once. A handler does the
 * loading, CRC check and reading itself, so a test needs one call for a frame. The cases fix which
 * keys are mandatory, which defaults replace missing ones, and how amperes become milliamperes and
 * kilowatt-hours become watt-seconds. Missing or malformed values raise InterpretationFailure,
 * while unknown revision or system type names raise StateUnknown.
 */
#include "support/Frames.hpp"
#include <JournalCapture.hpp>

#include <kex/Exceptions.hpp>
#include <kex/FrameInterpreter.hpp>
#include <kex/InfoRecords.hpp>

#include <gtest/gtest.h>

#include <syslog.h>

namespace {

using Kex::FrameInterpreter;
using Kovanta_ChargePlatform::ComBoardStatus;
using Kovanta_ChargePlatform::EvseSystemType;
using Kovanta_ChargePlatform::KexRevision;

class InfoRecords : public ::testing::Test {
protected:
    testtools::JournalCapture journal;
    FrameInterpreter interpreter;

    // With the check off, frames can be written by hand without a CRC. Tests that switch it on
    // must do so before calling a handler.
    InfoRecords() { interpreter.setCrcCheck(false); }
};

// Removes the line of `key` from a keyed frame.
std::string without(std::string frame, const std::string& key)
{
    // The text is searched anywhere, not just at line starts, so "CS" would also match inside
    // "SCS". The keys used here work because their own line comes first, as CL does before SDCL.
    const auto start = frame.find(key + " ");
    EXPECT_NE(start, std::string::npos) << key;
    // The added 2 takes the line end along; otherwise an empty line would stay in the frame.
    frame.erase(start, frame.find("\r\n", start) + 2 - start);
    return frame;
}

// ---- getcfg ----

TEST_F(InfoRecords, ReadsTheConfigurationStatus)
{
    struct Case {
        const char* name;
        std::string frame;
        std::string expected;
    };
    // In the first case DC 0 is shown as true and DD 1 as false, since both flags are inverted
    // while CS and PB are taken as they are.
    const Case cases[] = {
        {"all keys", "TO 60\r\nSI 5\r\nCS 1\r\nPB 1\r\nDC 0\r\nDD 1\r\nRDR 600\r\n.\r\n",
         "TO: 60 s\nSI: 5 s\nCS: true\nPB: true\nDC: true\nDD: false\nRDR: 600 s"},
        // DC and DD default to 1 and are inverted: a missing flag gives false.
        {"no keys", ".\r\n", "TO: 0 s\nSI: 0 s\nCS: false\nPB: false\nDC: false\nDD: false\nRDR: 0 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Kex::toString(interpreter.handleConfigStatusFrame(c.frame)), c.expected);
    }
    // TO may be missing here and then gives 0, but a TO that is present with a bad value is still
    // refused.
    EXPECT_THROW(interpreter.handleConfigStatusFrame("TO abc\r\n.\r\n"), Kex::InterpretationFailure);
}

// ---- getcfg_ext ----

const std::string fullConfigExtended = "TO 60\r\nSI 5\r\nSCS 1\r\nACS 1\r\nPB 0\r\nDC 1\r\nDD 0\r\nCL 160\r\n"
                                       "SDCL 16\r\nADCL 10\r\nDMC 32\r\nDF 80\r\nTA 1\r\nCBS 385\r\nACK 0\r\n"
                                       "SD 32,16,1\r\nRDR 1800\r\n";

TEST_F(InfoRecords, ReadsAFullExtendedConfigurationStatus)
{
    interpreter.setCrcCheck(true);
    // fullConfigExtended carries no footer because withCrc has to put the CRC between the data and
    // the footer.
    const auto status = interpreter.handleConfigStatusExtendedFrame(kextest::withCrc(fullConfigExtended, ".\r\n"));
    // CL 160 gives 16000 mA and SDCL 16 gives the same, because the two keys use different units.
    // The text of the soft DIP switches brings its own line end, which explains the empty line
    // before RDR.
    EXPECT_EQ(Kex::toString(status), "TO: 60 s\n"
                                     "SI: 5 s\n"
                                     "SCS: true\n"
                                     "ACS: true\n"
                                     "PB: false\n"
                                     "DC: false\n"
                                     "DD: true\n"
                                     "CL: 16000 mA\n"
                                     "SDCL: 16000 mA\n"
                                     "ADCL: 10000 mA\n"
                                     "DMC: 32000 mA\n"
                                     "DF: 80 %\n"
                                     "TA: true\n"
                                     "CBS: {0,7,8}\n"
                                     "ACK: false\n"
                                     "SD: { 32000 mA, 16000 mA, 1(TT/TN) }\n"
                                     "\n"
                                     "RDR: 1800 s");
    // Tenths of an ampere for the limit, whole amperes for the others.
    EXPECT_EQ(status.currentLimit.value, 16000);
    EXPECT_EQ(status.defaultCurrentLimitSet.value, 16000);
    // 385 is 256 + 128 + 1, so bits 8, 7 and 0 are set.
    EXPECT_EQ(status.comBoardStatus,
              (std::set<ComBoardStatus>{ComBoardStatus{0}, ComBoardStatus{7}, ComBoardStatus{8}}));
    EXPECT_TRUE(journal.contains(LOG_INFO, "handleConfigStatusExtendedFrame done"));
}

TEST_F(InfoRecords, FillsMissingOptionalConfigurationKeysWithTheirDefaults)
{
    // Holds just the seven mandatory keys, so the remaining fields show their defaults.
    const std::string minimal = "TO 60\r\nSI 5\r\nPB 1\r\nDC 0\r\nDD 0\r\nCL 60\r\nDMC 16\r\n.\r\n";
    const auto status = interpreter.handleConfigStatusExtendedFrame(minimal);
    EXPECT_FALSE(status.crcIsSet);
    EXPECT_FALSE(status.crcIsEnabled);
    EXPECT_EQ(status.defaultCurrentLimitSet.value, 0);
    EXPECT_EQ(status.defaultCurrentLimitActive.value, 0);
    EXPECT_EQ(status.dimFactor.value, 0.0);
    EXPECT_FALSE(status.comTimeoutActive);
    EXPECT_TRUE(status.comBoardStatus.empty());
    // ACK defaults to true, unlike the other optional flags checked here, which default to false.
    EXPECT_TRUE(status.ackIsActive);
    EXPECT_EQ(Kex::toString(status.softDipSwitches), "SD: { 0 mA, 0 mA, 2(PhysicalDips) }\n");
    EXPECT_EQ(status.randomisedDelayRange.value, 0u);
    EXPECT_NE(Kex::toString(status).find("CBS: {}\n"), std::string::npos);
}

TEST_F(InfoRecords, RefusesAnExtendedConfigurationWithoutAMandatoryKey)
{
    for (const std::string key : {"TO", "SI", "PB", "DC", "DD", "CL", "DMC"}) {
        SCOPED_TRACE(key);
        journal.clear();
        // Exactly one mandatory key is taken out on each pass, and the footer is added afterwards
        // because the shared text has none.
        EXPECT_THROW(interpreter.handleConfigStatusExtendedFrame(without(fullConfigExtended, key) + ".\r\n"),
                     Kex::InterpretationFailure);
        // The "done" line stands for a completely read frame, so it must not appear when reading
        // broke off.
        EXPECT_FALSE(journal.contains(LOG_INFO, "handleConfigStatusExtendedFrame done"));
    }
}

TEST_F(InfoRecords, ReadsTheSoftDipSwitchesWithShortAndLargeLists)
{
    struct Case {
        std::string sd;
        std::string text;
    };
    // The third number selects the network name: 0 is IT, 1 is TT/TN and 2 is PhysicalDips.
    // Another number such as 5 is shown as Unknown and does not throw. In the last case 3000000 A
    // would be 3000000000 mA, more than a 32-bit int can hold, so the result stops at 2147483647.
    const Case cases[] = {
        {"32,16,1", "SD: { 32000 mA, 16000 mA, 1(TT/TN) }\n"},
        {"32,16,0", "SD: { 32000 mA, 16000 mA, 0(IT) }\n"},
        {"32,16,5", "SD: { 32000 mA, 16000 mA, 5(Unknown) }\n"},
        {"32", "SD: { 32000 mA, 0 mA, 2(PhysicalDips) }\n"},  // missing numbers keep their defaults
        {"-6,-16,2", "SD: { -6000 mA, -16000 mA, 2(PhysicalDips) }\n"},
        {"3000000,0,2", "SD: { 2147483647 mA, 0 mA, 2(PhysicalDips) }\n"},  // saturates, never overflows
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sd);
        // The SD line is replaced by a new one at the end of the data, which works because keyed
        // values are found by key and not by position.
        const auto frame = without(fullConfigExtended, "SD") + "SD " + c.sd + "\r\n.\r\n";
        EXPECT_EQ(Kex::toString(interpreter.handleConfigStatusExtendedFrame(frame).softDipSwitches), c.text);
    }
    // A list may be shorter than three numbers, but a gap inside it is an error: the empty element
    // between the commas cannot be converted.
    EXPECT_THROW(interpreter.handleConfigStatusExtendedFrame(without(fullConfigExtended, "SD") + "SD 32,,1\r\n.\r\n"),
                 Kex::InterpretationFailure);
}

TEST(ComBoardStatusBits, DecodeIntoTheSetOfSetBits)
{
    using Flags = std::set<ComBoardStatus>;
    EXPECT_EQ(FrameInterpreter::decodeComBoardStatus(0), Flags{});
    EXPECT_EQ(FrameInterpreter::decodeComBoardStatus(385), (Flags{ComBoardStatus{0}, ComBoardStatus{7}, ComBoardStatus{8}}));
    // The highest bit needs the ull suffix; shifting a plain int by 63 would be undefined.
    EXPECT_EQ(FrameInterpreter::decodeComBoardStatus(1ull << 63), Flags{ComBoardStatus{63}});
}

// ---- "?" ----

TEST_F(InfoRecords, ReadsTheVersionInformation)
{
    interpreter.setCrcCheck(true);
    const auto info = interpreter.handleVersionInfoFrame(
        kextest::withCrc("SW 2.14.3\r\nST HP\r\nS# 1234567890\r\nMA 32\r\nBR 0AE\r\n", ".\r\n"));
    EXPECT_EQ(Kex::toString(info), "PB SW version: 2.14.3\n"
                                   "EVSE system type: HP\n"
                                   "EVSE serial number: 1234567890\n"
                                   "EVSE max ampere supported: 32000 mA\n"  // whole amperes here
                                   "PB KEX revision: 0AE");
    EXPECT_EQ(info.systemType, EvseSystemType::HomePlus);
    EXPECT_EQ(info.kexRevision, KexRevision::Rev0AE);
}

TEST_F(InfoRecords, TakesUnknownForAMissingSystemTypeOrRevision)
{
    // The text "Unknown" is itself an entry of the name tables with the value 0, so a missing key
    // can go through the normal lookup without throwing.
    const auto info = interpreter.handleVersionInfoFrame("MA 16\r\n.\r\n");
    EXPECT_EQ(info.systemType, EvseSystemType::Unknown);
    EXPECT_EQ(info.kexRevision, KexRevision::Unknown);
    EXPECT_EQ(info.softwareVersion, "");
    EXPECT_EQ(info.serialNumber, "");
    EXPECT_EQ(info.maxAmpere.value, 16000);
}

TEST_F(InfoRecords, RefusesAVersionWithUnknownNamesOrWithoutMaximum)
{
    // A name that is present but not in the table is refused and does not fall back to Unknown.
    // The missing MA further down fails differently, because that key has no default.
    EXPECT_THROW(interpreter.handleVersionInfoFrame("ST ZZ\r\nMA 32\r\n.\r\n"), Kex::StateUnknown);
    EXPECT_THROW(interpreter.handleVersionInfoFrame("MA 32\r\nBR 0AF\r\n.\r\n"), Kex::StateUnknown);
    EXPECT_THROW(interpreter.handleVersionInfoFrame("SW 1\r\nBR 0AC\r\n.\r\n"), Kex::InterpretationFailure);
}

TEST(VersionInfoText, RefusesValuesWithoutAName)
{
    Kex::VersionInfo info;
    info.systemType = EvseSystemType{9};
    EXPECT_THROW(Kex::toString(info), Kex::StateUnknown);
    // Put back to a value that has a name, so that the revision alone can cause the second
    // exception.
    info.systemType = EvseSystemType{1};
    info.kexRevision = KexRevision{10};
    EXPECT_THROW(Kex::toString(info), Kex::StateUnknown);
}

// ---- getbasicinfo ----

TEST_F(InfoRecords, ReadsTheBasicInformation)
{
    struct Case {
        std::string frame;
        KexRevision revision;
        bool crc;
    };
    // A missing CS reads as false and a missing BR as Unknown, so the handler does not leave the
    // defaults of the record in place.
    const Case cases[] = {
        {"BR 02D\r\nCS 1\r\n.\r\n", KexRevision::Rev02D, true},
        {"BR 02E\r\n.\r\n", KexRevision::Rev02E, false},  // false, although the default record holds true
        {".\r\n", KexRevision::Unknown, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        const auto info = interpreter.handleBasicInfoFrame(c.frame);
        EXPECT_EQ(info.kexRevision, c.revision);
        EXPECT_EQ(info.crcIsEnabled, c.crc);
    }
    // BR carries the name of a revision such as "02E", not its number, so "1" is unknown.
    EXPECT_THROW(interpreter.handleBasicInfoFrame("BR 1\r\n.\r\n"), Kex::StateUnknown);
    // A record that no frame has filled starts with the CRC enabled and Rev0AC, which differs from
    // what an empty frame gives.
    EXPECT_TRUE(Kex::BasicInfo{}.crcIsEnabled);
    EXPECT_EQ(Kex::BasicInfo{}.kexRevision, KexRevision::Rev0AC);
}

// ---- charge and statistics: positional ----

TEST_F(InfoRecords, ReadsEnergiesInKilowattHoursAndCycleCounts)
{
    struct Case {
        const char* name;
        std::string frame;
        bool statistics;
        std::string expected;
    };
    // One kilowatt-hour is 3600000 Ws, so 1234.5 becomes 4444200000, which no longer fits into 32
    // bits. Charge frames fill the two energies and leave PC and CC at 0, even when further
    // numbers follow. The last count is the largest 64-bit value and must come through unchanged.
    const Case cases[] = {
        {"charge with decimals", "1234.5,12.25\r\n.\r\n", false,
         "TC: 4444200000 Ws\nLC: 44100000 Ws\nPC: 0\nCC: 0"},
        {"charge without decimals, extra numbers ignored", "2,1,7,7\r\n.\r\n", false,
         "TC: 7200000 Ws\nLC: 3600000 Ws\nPC: 0\nCC: 0"},
        {"statistics", "1234.5 12.25 37 18446744073709551615\r\n.\r\n", true,
         "TC: 4444200000 Ws\nLC: 44100000 Ws\nPC: 37\nCC: 18446744073709551615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both handlers return the same record type, which lets one table cover them.
        const auto info =
            c.statistics ? interpreter.handleStatisticsFrame(c.frame) : interpreter.handleChargeInfoFrame(c.frame);
        EXPECT_EQ(Kex::toString(info), c.expected);
    }
}

TEST_F(InfoRecords, RefusesShortOrOversizedCounterFrames)
{
    // A charge frame needs two numbers and a statistics frame four; one fewer is refused rather
    // than filled with 0.
    EXPECT_THROW(interpreter.handleChargeInfoFrame("12.5\r\n.\r\n"), Kex::InterpretationFailure);
    EXPECT_THROW(interpreter.handleStatisticsFrame("1,2,3\r\n.\r\n"), Kex::InterpretationFailure);
    // The cycle counts are unsigned, so -3 is refused instead of wrapping to a huge count.
    EXPECT_THROW(interpreter.handleStatisticsFrame("1,2,-3,4\r\n.\r\n"), Kex::InterpretationFailure);
    EXPECT_THROW(interpreter.handleChargeInfoFrame(".\r\n"), Kex::InterpretationFailure);
    // An energy beyond 64 bits of watt-seconds is refused, not wrapped.
    EXPECT_THROW(interpreter.handleChargeInfoFrame(std::string(40, '9') + ",1\r\n.\r\n"), Kex::InterpretationFailure);
    interpreter.setCrcCheck(true);
    EXPECT_THROW(interpreter.handleStatisticsFrame("1,2,3,4:1\r\n.\r\n"), Kex::CrcIncorrect);
    // The same interpreter has just thrown several times; a correct frame must still be read in
    // full afterwards.
    EXPECT_EQ(Kex::toString(interpreter.handleStatisticsFrame(kextest::withCrc("1,2,3,4", ".\r\n"))),
              "TC: 3600000 Ws\nLC: 7200000 Ws\nPC: 3\nCC: 4");
}

}  // namespace
